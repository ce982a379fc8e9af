// The desktop helpers on Windows: MessageBoxW, the URL protocol handler of url.dll through
// rundll32, and Explorer. The two programs are taken from the system and Windows folders rather
// than looked up in the search path, where a file of the same name could stand in for them.
#include "system/wide_windows.h"

#include "system/shell.h"

#include <optional>
#include <vector>

#include "system/process.h"

namespace zelt {
namespace {

using win::narrow;
using win::systemErrorText;

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// name in the system folder (System32) or in the Windows folder; the bare name when the folder
// cannot be determined.
std::filesystem::path systemProgram(bool windowsFolder, const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  const UINT n = windowsFolder ? GetWindowsDirectoryW(folder, MAX_PATH) : GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::filesystem::path(name);
  return std::filesystem::path(std::wstring(folder, n)) / name;
}

}  // namespace

void showError(std::string_view message) {
  const std::u16string text = nativeMessageText(message);
  const std::u16string caption = nativeMessageText(kMessageCaption);
  // 0x10: MB_ICONERROR | MB_OK.
  MessageBoxW(nullptr, wide(text), wide(caption), MB_ICONERROR | MB_OK);
}

Error openURL(const std::string& address) {
  return startDetached(systemProgram(false, L"rundll32.exe"), {"url.dll,FileProtocolHandler", address});
}

// Explorer reads its command line by rules of its own: commas separate its switches and a
// backslash is no escape character. So the folder is always put in quotes (a Windows path
// cannot contain one), and the process is started here rather than with startDetached, whose
// C-runtime quoting leaves a path with a comma but no space unquoted.
Error openFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) absolute = folder;
  absolute.make_preferred();  // Explorer opens its default folder for "C:/..."
  const std::wstring& path = absolute.native();
  const std::filesystem::path program = systemProgram(true, L"explorer.exe");
  if (path.empty() || path.find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring::npos) {
    return Error("无法启动程序 explorer.exe：文件夹路径无效");
  }
  std::wstring line = L"\"" + program.native() + L"\" \"" + path + L"\"";
  if (line.size() >= 32767) return Error("无法启动程序 explorer.exe：命令行过长");
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(L'\0');

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const wchar_t* application = program.is_absolute() ? program.c_str() : nullptr;
  // Outside any job this process is in, where the job allows it, so that the window outlives
  // the client; a job that forbids breaking away refuses the flag, and then it is left out.
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  std::vector<wchar_t> firstTry = buffer;  // CreateProcessW may write into the line it is given
  BOOL created = CreateProcessW(application, firstTry.data(), nullptr, nullptr, FALSE,
                                flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &info);
  if (!created && GetLastError() == ERROR_ACCESS_DENIED) {
    created = CreateProcessW(application, buffer.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                             &info);
  }
  if (!created) return Error("无法启动程序 explorer.exe：" + systemErrorText(GetLastError()));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace zelt
