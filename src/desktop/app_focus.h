// Window focus: finding the best top-level window of a program, bringing it to the front with the
// cooperative technique (attached input queues, raise, activate) and checking that it really is in
// front; and letting the client's own native window step aside before automation, so that the
// assistant never sees or types into the client itself.
//
// Everything runs on the calling thread over a WindowSystem (systemWindows() by default).
//
// Hung windows: a window whose thread has stopped taking messages is never chosen, raised or
// yielded to. Placing, showing and activating a window of another thread send it messages and
// wait for the answer, so a hung application would block the caller; and input sent to it would
// be lost anyway.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/window_system.h"

namespace zelt {

// How well a window title matches a hint: 2 when the trimmed title equals the hint ignoring case,
// 1 when the title contains the hint ignoring case, else 0 (also for an empty hint).
int windowTitleRank(std::string_view title, std::string_view hint);

// A window of the given program that can be seen and used: visible, not minimised, with a
// non-empty client rectangle, not cloaked, its executable equal to the path ignoring case.
bool visibleAppWindow(WindowSystem& windows, WindowHandle w, std::string_view executable);
bool visibleAppWindow(WindowHandle w, std::string_view executable);

// Brings the best top-level window of the program (the highest title rank, then the largest,
// then the highest in the z-order) to the front, restoring it when minimised and taking the modal
// popup of a disabled window instead; true once it is verified in front.
bool activateAppWindow(WindowSystem& windows, std::string_view executable, std::string_view titleHint);
bool activateAppWindow(std::string_view executable, std::string_view titleHint);

// Raises and activates the target window; `foreground` is the window in front (0: read it now).
// The outcome is not checked here: callers verify it.
void forceForegroundWindow(WindowSystem& windows, WindowHandle target, WindowHandle foreground);

// Whether an executable path is the client's own program: the path of this process's
// executable (ownExecutable; cleaned and ignoring case), or any file whose name begins with
// "zelt-ai-desktop" ignoring case.
bool isOurClientWindowProcess(std::string_view executable, std::string_view ownExecutable);
bool isOurClientWindowProcess(std::string_view executable);

// The native main window, as its owner publishes it (0 while there is none). Until a provider is
// set there is none, and stepping aside does nothing.
using NativeWindowProvider = std::function<WindowHandle()>;
void setNativeWindowProvider(NativeWindowProvider provider);

// Lets the native main window step aside when it is in front: another suitable window is
// brought to the front, or (when there is none and minimise is set) the native window is
// minimised. The returned action undoes the minimising; run it when the automation is done.
std::function<void()> yieldNativeWindowForAutomation(WindowSystem& windows, bool minimise);
std::function<void()> yieldNativeWindowForAutomation(bool minimise);

}  // namespace zelt
