// Screen capture and input synthesis over a VisualSystem: what the pictures of the screen show,
// and how one validated input becomes mouse and keyboard events inside the frame it refers to.
//
// The Windows backend (windowsDesktop) is this over the Win32 system; the tests run the same
// procedures over a scripted system. Every procedure makes all its calls from the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "desktop/backend.h"
#include "desktop/records.h"
#include "desktop/visual_system.h"
#include "front/subsystems.h"

namespace zelt {

// The fixed texts of capture and input.
inline constexpr std::string_view kDesktopLocked = "当前处于锁屏或系统安全界面，请在电脑端解锁或确认";
inline constexpr std::string_view kDesktopNotDefault = "不能控制锁屏或管理员安全桌面，请在电脑端确认";
inline constexpr std::string_view kScreenUnreadable = "无法读取当前显示器";
inline constexpr std::string_view kScreenNoAccess = "无法访问屏幕";
inline constexpr std::string_view kScreenNoContext = "无法创建屏幕缓冲";
inline constexpr std::string_view kScreenNoBuffer = "无法分配屏幕缓冲";
inline constexpr std::string_view kScreenGrabFailed = "屏幕读取失败；请检查是否处于锁屏";
inline constexpr std::string_view kJpegFailed = "屏幕图像编码失败";
inline constexpr std::string_view kForegroundChanged = "截图时前台窗口已变化，请重新观察";
inline constexpr std::string_view kControlsForegroundChanged = "读取控件时前台窗口已变化，请重新观察";
inline constexpr std::string_view kLayoutChanged = "显示器布局已改变，请刷新画面";
inline constexpr std::string_view kInputRefused = "Windows 拒绝了输入；高权限程序或安全界面需在电脑端操作";
inline constexpr std::string_view kUnsupportedKey = "不支持的按键";
inline constexpr std::string_view kUnsupportedInput = "不支持的输入";
inline constexpr std::string_view kImplicitSend = "禁止输入任务之外的内容或隐式发送按键";
inline constexpr std::string_view kInputStopped = "输入已停止，按下的键已全部松开";

// What a visual capture reports when the foreground window is not worth a picture of its own.
inline constexpr std::string_view kDesktopFocus = "desktop";
inline constexpr std::string_view kDesktopTitle = "Windows 桌面";

// The most buttons a visual capture examines and lists.
inline constexpr std::size_t kMaxScreenControls = 96;

// Fails unless the input desktop is the user's normal desktop ("Default").
Error interactiveDesktop(VisualSystem& system);

// A picture of the virtual screen, or for visual captures of the foreground window, with its
// labelled buttons.
Result<ScreenCapture> captureWindowsArea(VisualSystem& system, bool visual);

// The labelled buttons of `window` whose centres lie inside `area`.
std::vector<ScreenControl> windowButtonControls(VisualSystem& system, WindowHandle window, const ScreenArea& area);

// The JPEG of a grabbed picture (top-down blue-green-red-x rows): quality 85 for visual captures
// and 55 otherwise, 25 when that exceeds 512000 bytes; empty when encoding fails.
std::string encodeCapture(const std::uint8_t* bgrx, PictureSize size, bool visual);

// The virtual keys that a key name presses, in order; none for a name not in the table.
std::optional<std::vector<std::uint16_t>> keyCodes(std::string_view name);

// One keyboard event: a virtual key without scan code and without UNICODE gets the scan code
// MapVirtualKeyW gives it; no other flag is added.
InputEvent keyInput(VisualSystem& system, std::uint16_t vk, std::uint16_t scan, std::uint32_t flags);

// Puts the text on the clipboard as Unicode text: up to 6 attempts to open it; false for empty
// text or when a step failed.
bool setClipboardUnicodeText(VisualSystem& system, std::string_view text);

// Carries out one validated input inside the frame's area. No key or button stays pressed on any
// way out (an error, a short insert, the context ending, an exception): what was pressed is
// released in reverse order. With WeChat in front, the send-region completion needs the permit,
// and no line break is ever typed as a key.
Error synthesizeInput(VisualSystem& system, const Context& context, const ControlInput& input, const ScreenArea& area,
                      SendPermit permit);

// The Windows backend over a desktop system: capture, visual capture and input over the system;
// the applications of this computer's Start menus, launched through the launch helper; no
// installer yet.
std::unique_ptr<DesktopBackend> visualDesktopBackend(std::unique_ptr<VisualSystem> system);

// The Win32 desktop system (Windows builds only).
std::unique_ptr<VisualSystem> newWindowsVisualSystem();

}  // namespace zelt
