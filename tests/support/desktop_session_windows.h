// Windows of other programs on the (Wine) desktop for the tests that drive it: programs started
// with detached standard streams, the desktop process, and the windows of the test-window program.
// Included only by *_windows.cpp tests.
#pragma once

#include "system/wide_windows.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "system/paths.h"

namespace zelt::test {

using namespace std::chrono_literals;

// The test-window program next to the test executables.
inline std::filesystem::path testWindowProgram() {
  return currentExecutable().parent_path() / "zelt-test-window.exe";
}

// Starts a program with the null device as its standard streams. Under Wine a program that
// starts the desktop process (the first to ask for the desktop window) hands it its own streams,
// and a desktop holding CTest's pipe keeps CTest waiting for this test until its time limit.
inline bool startDetached(const std::filesystem::path& program, std::wstring line, PROCESS_INFORMATION& info) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) return false;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null;
  startup.hStdOutput = null;
  startup.hStdError = null;
  const bool ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &info) != FALSE;
  CloseHandle(null);
  return ok;
}

// The desktop process, started (when it is not running) by a child with detached streams before
// this process asks for any window.
inline void startDesktopDetached() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::filesystem::path rundll = std::filesystem::path(system) / L"rundll32.exe";
  PROCESS_INFORMATION info{};
  if (!startDetached(rundll, L"rundll32.exe user32.dll,GetDesktopWindow", info)) return;
  WaitForSingleObject(info.hProcess, 30000);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// One running test-window program; ended when the value goes.
class TestWindows {
public:
  TestWindows(const std::filesystem::path& program, const std::vector<std::wstring>& args) : program_(program) {
    // The command line is built by hand: titles may hold lone surrogates, which UTF-8 cannot carry.
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const std::wstring& a : args) {
      bool plain = !a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos;
      line += L" " + (plain ? a : L"\"" + a + L"\"");
    }
    started_ = startDetached(program, line, info_);
    if (started_) WaitForInputIdle(info_.hProcess, 10000);
  }
  ~TestWindows() {
    if (!started_) return;
    TerminateProcess(info_.hProcess, 0);
    WaitForSingleObject(info_.hProcess, 10000);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  TestWindows(const TestWindows&) = delete;
  TestWindows& operator=(const TestWindows&) = delete;

  bool started() const { return started_; }
  bool running() const { return started_ && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  DWORD pid() const { return info_.dwProcessId; }
  const std::filesystem::path& program() const { return program_; }
  std::string path() const { return win::utf8(program_); }

  // The program's top-level window with this title, once it is there (null after 10 s).
  HWND window(const std::wstring& title) const {
    for (int i = 0; i < 500; ++i) {
      struct Search {
        DWORD pid;
        const std::wstring* title;
        HWND found;
      } search{pid(), &title, nullptr};
      EnumWindows(
          [](HWND w, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            wchar_t text[512];
            const int n = GetWindowTextW(w, text, 512);
            if (pid == s->pid && IsWindowVisible(w) && std::wstring(text, n > 0 ? n : 0) == *s->title) {
              s->found = w;
              return FALSE;
            }
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&search));
      if (search.found != nullptr) return search.found;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }

private:
  std::filesystem::path program_;
  PROCESS_INFORMATION info_{};
  bool started_ = false;
};

// Waits until the window is in front (false after 5 s).
inline bool becomesForeground(HWND w) {
  for (int i = 0; i < 250; ++i) {
    if (GetForegroundWindow() == w) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace zelt::test
