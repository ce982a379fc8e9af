// The control-labels helper on Windows: UI Automation through method-table calls (mingw-w64 has
// no IUIAutomation declarations).
#include "system/wide_windows.h"

#include <fcntl.h>
#include <io.h>
#include <oleauto.h>

#include <array>
#include <cstdio>

#include "core/text.h"
#include "desktop/com_windows.h"
#include "desktop/control_labels.h"
#include "desktop/dpi_windows.h"
#include "desktop/window_checks.h"
#include "desktop/window_system_windows.h"

namespace zelt {
namespace {

// CLSID_CUIAutomation {ff48dba4-60ef-4201-aa87-54103eef594e}.
constexpr GUID kCuiAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
// IID_IUIAutomation {30cbe57d-d9d0-452a-ab13-7ac5ac4825ee}.
constexpr GUID kIUIAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
constexpr unsigned kElementFromHandle = 6;  // IUIAutomation
constexpr unsigned kGetCurrentName = 23;    // IUIAutomationElement

// The accessible name of one button of the window, or empty.
std::string buttonName(void* automation, HWND window, HWND button) {
  if (GetAncestor(button, GA_ROOT) != window) return {};
  std::array<wchar_t, 128> cls{};
  const int n = GetClassNameW(button, cls.data(), static_cast<int>(cls.size()));
  if (n <= 0 || !sameWindowsName(fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(cls.data()),
                                                              static_cast<std::size_t>(n))),
                                 "Button")) {
    return {};
  }
  void* element = nullptr;
  if (FAILED(comMethod(automation, kElementFromHandle, static_cast<void*>(button), &element)) || element == nullptr) {
    return {};
  }
  std::string label;
  BSTR name = nullptr;
  if (SUCCEEDED(comMethod(element, kGetCurrentName, &name)) && name != nullptr) {
    const UINT length = SysStringLen(name);
    if (length >= 1 && length <= 512) {
      label = trimSpace(fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(name), length)));
      // A label is one line of a size the caller accepts.
      if (label.size() > 128 || label.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        label.clear();
      }
    }
    SysFreeString(name);
  }
  comRelease(element);
  return label;
}

}  // namespace

void binaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

Error detachLaunchHandles() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    // Programs started later inherit no handle of ours: none can hold the caller's pipes open.
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0)) return Error("无法隔离软件启动通信句柄");
  }
  return Error();
}

std::optional<ControlLabels> readButtonLabels(const ControlLabelsRequest& request) {
  // Like the client itself, so that both see the same physical-pixel desktop.
  makeProcessPerMonitorAware();
  if (detachLaunchHandles()) return std::nullopt;
  // This thread does all the work: COM is initialised for it alone, multithreaded.
  if (FAILED(CoInitializeEx(nullptr, 0 /* COINIT_MULTITHREADED */))) return std::nullopt;
  void* automation = nullptr;
  const HRESULT created = CoCreateInstance(kCuiAutomation, nullptr, CLSCTX_INPROC_SERVER, kIUIAutomation, &automation);
  if (FAILED(created) || automation == nullptr) {
    CoUninitialize();
    return std::nullopt;
  }
  ControlLabels labels;
  const HWND window = toHwnd(request.window);
  for (std::uint64_t button : request.buttons) {
    std::string label = buttonName(automation, window, toHwnd(button));
    if (!label.empty()) labels[controlId(button)] = std::move(label);
  }
  comRelease(automation);
  CoUninitialize();
  return labels;
}

}  // namespace zelt
