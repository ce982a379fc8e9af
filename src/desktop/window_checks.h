// The small checks that every part of desktop control shares: which foreground processes may
// receive automatic input, whether a picture is still current before an input is carried out,
// and the Windows path helpers (which act the same on every system, so that they are tested here).
#pragma once

#include <string>
#include <string_view>

#include "desktop/records.h"

namespace zelt {

// The last component of a Windows path: what follows the last "\" or "/" (the whole text when
// there is neither).
std::string_view windowsFileName(std::string_view path);

// Two Windows paths or file names that name the same file when case is ignored (the shared case
// folding of core/text.h; Windows itself folds case the same way for these letters).
bool sameWindowsName(std::string_view a, std::string_view b);

// Whether automatic input, launches and focus changes may act on a window of this process. An
// empty path is refused (the process could not be identified), and so are the terminals,
// command interpreters and administrative consoles: text typed there would run as commands.
bool visualWindowAllowed(std::string_view processPath);

// The WeChat desktop application ("weixin.exe" or "wechat.exe" in any case).
bool wechatProcess(std::string_view processPath);

// The path of a program in the System32 folder of the given Windows folder.
std::string systemExecutableIn(std::string_view windowsFolder, std::string_view fileName);
// The same in the SystemRoot folder of this system ("C:\Windows" when SystemRoot is not set).
std::string systemExecutable(std::string_view fileName);

// Whether an input prepared on the stored capture may still be carried out, given a new capture
// of the screen: same area, virtual screen and (non-empty) foreground identity, at most 25% of
// the sampled picture changed, and at most 15% around the click, double click or both ends of a
// drag.
bool visualFrameCurrent(const ScreenCapture& stored, const ScreenCapture& current, const ControlInput& input);

}  // namespace zelt
