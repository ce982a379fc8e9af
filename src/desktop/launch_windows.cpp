// The launch helper on Windows: the Win32 calls of a launch (shortcut targets through the shell's
// link object, the "https" association, the shell start, window activation) under the portable
// launch decisions of launch.cpp. Every method of a COM object is called through its method
// table (comMethod), so that no interface declaration of the SDK headers is relied on.
#include "system/wide_windows.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <thread>

#include "desktop/app_focus.h"
#include "desktop/com_windows.h"
#include "desktop/control_labels.h"
#include "desktop/file_facts_windows.h"
#include "desktop/launch.h"
#include "desktop/window_system_windows.h"
#include "system/paths.h"

namespace zelt {
namespace {

// CLSID_ShellLink {00021401-0000-0000-C000-000000000046}.
constexpr GUID kShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// IID_IShellLinkW {000214F9-0000-0000-C000-000000000046}.
constexpr GUID kIShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// IID_IPersistFile {0000010B-0000-0000-C000-000000000046}.
constexpr GUID kIPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Method table slots. IUnknown: 0 QueryInterface, 1 AddRef, 2 Release.
// IShellLinkW: 3 GetPath ... 19 Resolve.
constexpr unsigned kQueryInterface = 0;
constexpr unsigned kShellLinkGetPath = 3;
constexpr unsigned kShellLinkResolve = 19;
// IPersistFile: 3 GetClassID (IPersist), 4 IsDirty, 5 Load.
constexpr unsigned kPersistFileLoad = 5;

constexpr DWORD kResolveFlags = 57;  // SLR_NO_UI | SLR_NOUPDATE | SLR_NOSEARCH | SLR_NOTRACK
constexpr int kTargetBuffer = 32768;
constexpr DWORD kAssocIsProtocol = 0x1000;  // ASSOCF_IS_PROTOCOL
constexpr DWORD kAssocMaxLength = 32768;
constexpr ULONG kShellMask = 0x540;  // SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI

static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "the shell's start structure has the 64-bit layout");
static_assert(SEE_MASK_NOCLOSEPROCESS == 0x40 && SEE_MASK_NOASYNC == 0x100 && SEE_MASK_FLAG_NO_UI == 0x400);

constexpr std::string_view kComFailed = "无法初始化 Windows 软件启动环境";
constexpr std::string_view kLinkNotCreated = "无法读取快捷方式";
constexpr std::string_view kLinkNoFile = "无法读取快捷方式文件";
constexpr std::string_view kLinkNotLoaded = "快捷方式不可读取";
constexpr std::string_view kLinkNotResolved = "快捷方式目标不可解析";
constexpr std::string_view kLinkNoPath = "快捷方式目标不可读取";

// Releases a COM object when it goes.
class ComObject {
public:
  ComObject() = default;
  ~ComObject() { comRelease(p_); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  void** out() { return &p_; }
  void* get() const { return p_; }

private:
  void* p_ = nullptr;
};

// "X:\..." or "\\server\share...".
bool absoluteWindowsPath(std::string_view path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && separator(path[2])) {
    return true;
  }
  if (path.size() < 5 || !separator(path[0]) || !separator(path[1])) return false;
  const std::string_view rest = path.substr(2);
  std::size_t server = 0;
  while (server < rest.size() && !separator(rest[server])) ++server;
  if (server == 0 || server + 1 >= rest.size()) return false;
  return !separator(rest[server + 1]);
}

class Win32LaunchSystem final : public LaunchSystem {
public:
  std::optional<LaunchFileFacts> fileFacts(const std::string& path) override {
    const std::optional<WindowsFileFacts> facts = windowsFileFacts(path);
    if (!facts) return std::nullopt;
    return LaunchFileFacts{facts->regular, facts->size, facts->modified};
  }

  bool absolutePath(const std::string& path) override { return absoluteWindowsPath(path); }

  std::string environment(std::string_view name) override { return getEnv(name).value_or(""); }

  Result<std::string> shortcutTarget(const std::string& shortcut) override {
    ComObject link;
    if (FAILED(CoCreateInstance(kShellLink, nullptr, CLSCTX_INPROC_SERVER, kIShellLinkW, link.out())) ||
        link.get() == nullptr) {
      return Error(kLinkNotCreated);
    }
    ComObject file;
    if (FAILED(comMethod(link.get(), kQueryInterface, &kIPersistFile, file.out())) || file.get() == nullptr) {
      return Error(kLinkNoFile);
    }
    const std::optional<std::wstring> wide = win::widen(shortcut);
    if (!wide || FAILED(comMethod(file.get(), kPersistFileLoad, static_cast<LPCOLESTR>(wide->c_str()),
                                  static_cast<DWORD>(0) /* STGM_READ */))) {
      return Error(kLinkNotLoaded);
    }
    if (FAILED(comMethod(link.get(), kShellLinkResolve, static_cast<HWND>(nullptr), kResolveFlags))) {
      return Error(kLinkNotResolved);
    }
    std::wstring target(static_cast<std::size_t>(kTargetBuffer), L'\0');
    if (FAILED(comMethod(link.get(), kShellLinkGetPath, target.data(), kTargetBuffer,
                         static_cast<WIN32_FIND_DATAW*>(nullptr), static_cast<DWORD>(0)))) {
      return Error(kLinkNoPath);
    }
    target.back() = L'\0';
    target.resize(wcslen(target.c_str()));
    return win::narrow(target);
  }

  std::optional<std::string> httpsHandler() override {
    DWORD length = 0;
    // The length first (the terminator included), then the text.
    const HRESULT sized = AssocQueryStringW(kAssocIsProtocol, ASSOCSTR_EXECUTABLE, L"https", L"open", nullptr, &length);
    if ((sized != S_OK && sized != S_FALSE) || length < 2 || length > kAssocMaxLength) return std::nullopt;
    std::wstring text(length, L'\0');
    DWORD got = length;
    if (AssocQueryStringW(kAssocIsProtocol, ASSOCSTR_EXECUTABLE, L"https", L"open", text.data(), &got) != S_OK) {
      return std::nullopt;
    }
    text.back() = L'\0';
    text.resize(wcslen(text.c_str()));
    if (text.empty()) return std::nullopt;
    return win::narrow(text);
  }

  bool activate(const std::string& executable, const std::string& titleHint) override {
    return activateAppWindow(executable, titleHint);
  }

  Result<Started> shellOpen(const std::string& target, const std::string& parameters) override {
    const std::optional<std::wstring> file = win::widen(target);
    const std::optional<std::wstring> params = win::widen(parameters);
    if (!file || file->empty() || !params) return Error(win::systemErrorText(ERROR_INVALID_PARAMETER));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = kShellMask;
    info.lpVerb = L"open";
    info.lpFile = file->c_str();
    info.lpParameters = params->empty() ? nullptr : params->c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return Error(win::systemErrorText(GetLastError()));
    Started started;
    if (info.hProcess != nullptr) {
      started.executable = processExecutable(info.hProcess);
      CloseHandle(info.hProcess);
    }
    return started;
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// COM on this thread for the helper's work, apartment-threaded with OLE1 DDE off, as the shell's
// objects expect; undone when it goes.
class ComApartment {
public:
  ComApartment() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComApartment() {
    if (ok_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool ok() const { return ok_; }

private:
  bool ok_;
};

static_assert((COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) == 6);

}  // namespace

Error launchWindowsApp(const std::string& path, std::int64_t size, SystemTime modified) {
  if (Error e = detachLaunchHandles()) return e;
  // The helper is single-threaded: all of the launch runs on this thread, in its apartment.
  const ComApartment com;
  if (!com.ok()) return Error(kComFailed);
  Win32LaunchSystem system;
  return launchApplication(system, path, size, modified);
}

void allowForegroundFor(long processId) { AllowSetForegroundWindow(static_cast<DWORD>(processId)); }

}  // namespace zelt
