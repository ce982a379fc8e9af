// Applications and launching on a real Win32 desktop (Wine on Xvfb here). Shortcuts made with
// the shell's link object lie in the prefix's user and common Start menus and on both desktops;
// the list that the desktop control's "apps" command gives is compared with an independent walk
// of the same folders (start_menu_walk.py, run on the Linux side through the folders' Unix
// paths); built-in entries, shortcuts and a copy of the test-window program installed where the
// messaging app would be are launched through the launch helper and must be confirmed in front.
//
// This executable is also its own launch helper: a launch starts it again with
// "--desktop-launch-helper", as it starts the client.
//
// Everything a test puts into the prefix is removed when the test ends, and every program it
// started is ended.
#include "system/wide_windows.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/text.h"
#include "desktop/applications.h"
#include "desktop/backend.h"
#include "desktop/control.h"
#include "desktop/launch.h"
#include "desktop/window_checks.h"
#include "desktop/window_system_windows.h"
#include "support/desktop_session_windows.h"
#include "system/paths.h"
#include "system/process.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;
using test::testWindowProgram;

namespace fs = std::filesystem;

const std::string kOwner = "cloud:launch-test";

// The texts a launch may end with.
constexpr std::string_view kShortcutChanged = "软件快捷方式已变化，请刷新列表";
constexpr std::string_view kNotAProgram = "快捷方式目标不是本机程序";
constexpr std::string_view kTerminalRefused = "不支持通过快捷方式启动终端或系统管理工具";
constexpr std::string_view kShellFailed = "Windows 无法打开该软件，请检查默认应用或快捷方式";
constexpr std::string_view kLinkNotLoaded = "快捷方式不可读取";
constexpr std::string_view kUnconfirmed =
    "Windows 已接受启动请求，但未确认目标软件窗口已打开并位于前台；任务未完成，不会自动重试";

std::wstring wide(std::string_view s) { return win::widen(s).value_or(L""); }

fs::path variableFolder(const char* name) { return pathFromUtf8(getEnv(name).value_or("")); }

fs::path systemFolder() {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  return fs::path(std::wstring(buffer, n < MAX_PATH ? n : 0));
}

// Wine's own conversions between its Windows paths and the host's Unix paths (kernel32 exports
// that only Wine has).
std::optional<std::string> unixPath(const fs::path& windows) {
  using Convert = char*(CDECL*)(const wchar_t*);
  const auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return std::nullopt;
  char* text = convert(windows.c_str());
  if (text == nullptr) return std::nullopt;
  std::string path = text;
  HeapFree(GetProcessHeap(), 0, text);
  return path;
}

std::optional<fs::path> windowsPath(const std::string& unix) {
  using Convert = wchar_t*(CDECL*)(const char*);
  const auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (convert == nullptr) return std::nullopt;
  wchar_t* text = convert(unix.c_str());
  if (text == nullptr) return std::nullopt;
  fs::path path(text);
  HeapFree(GetProcessHeap(), 0, text);
  return path;
}

// A shortcut file made by the shell's link object, as installers make them.
HRESULT makeShortcut(const fs::path& file, const fs::path& target, const std::wstring& arguments,
                     const std::wstring& description = L"") {
  IShellLinkW* link = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link));
  if (FAILED(hr)) return hr;
  IPersistFile* persist = nullptr;
  hr = link->SetPath(target.c_str());
  if (SUCCEEDED(hr) && !arguments.empty()) hr = link->SetArguments(arguments.c_str());
  if (SUCCEEDED(hr) && !description.empty()) hr = link->SetDescription(description.c_str());
  if (SUCCEEDED(hr)) hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist));
  if (SUCCEEDED(hr)) hr = persist->Save(file.c_str(), TRUE);
  if (persist != nullptr) persist->Release();
  link->Release();
  return hr;
}

std::string utf16leWithMark(std::wstring_view text) {
  std::string bytes = "\xFF\xFE";
  for (wchar_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
  }
  return bytes;
}

// Everything a test puts into the prefix, removed again when it goes: the files it wrote, then
// the folders it named as its own, each once it is empty.
class Made {
public:
  ~Made() { clear(); }

  void folder(const fs::path& p) {
    std::error_code ignored;
    fs::create_directories(p, ignored);
    folders_.push_back(p);
  }
  void file(const fs::path& p) { files_.push_back(p); }

  void clear() {
    std::error_code ignored;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) fs::remove(*it, ignored);
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) fs::remove(*it, ignored);
    files_.clear();
    folders_.clear();
  }

private:
  std::vector<fs::path> folders_;
  std::vector<fs::path> files_;
};

// The process ids of running programs with this executable file name.
std::set<DWORD> processesOf(std::wstring_view exe) {
  std::set<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (sameWindowsName(win::narrow(entry.szExeFile), win::narrow(exe))) ids.insert(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return ids;
}

std::set<DWORD> without(const std::set<DWORD>& all, const std::set<DWORD>& old) {
  std::set<DWORD> rest;
  std::set_difference(all.begin(), all.end(), old.begin(), old.end(), std::inserter(rest, rest.end()));
  return rest;
}

// True when the process is still running after the wait.
bool keepsRunning(DWORD pid, DWORD milliseconds) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool running = WaitForSingleObject(h, milliseconds) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

void endProcess(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
}

// Ends the programs a test started, whatever way it leaves.
class Started {
public:
  ~Started() {
    for (DWORD pid : ids_) endProcess(pid);
  }
  void add(const std::set<DWORD>& ids) { ids_.insert(ids.begin(), ids.end()); }

private:
  std::set<DWORD> ids_;
};

DWORD foregroundProcess() {
  DWORD pid = 0;
  HWND w = GetForegroundWindow();
  if (w != nullptr) GetWindowThreadProcessId(w, &pid);
  return pid;
}

bool becomesIconic(HWND w, bool iconic) {
  for (int i = 0; i < 250; ++i) {
    if ((IsIconic(w) != FALSE) == iconic) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Sets the Wine browser launcher's list of host browsers for as long as the value lives: the
// default browser's launch must not open a browser of the host, which could go on line.
class HostBrowsers {
public:
  explicit HostBrowsers(const std::wstring& list) {
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key_, &disposition) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    created_ = disposition == REG_CREATED_NEW_KEY;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key_, L"Browsers", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      old_.resize(size);
      if (RegQueryValueExW(key_, L"Browsers", nullptr, &type, old_.data(), &size) == ERROR_SUCCESS) {
        oldType_ = type;
        old_.resize(size);
        hadOld_ = true;
      }
    }
    set_ = RegSetValueExW(key_, L"Browsers", 0, REG_SZ, reinterpret_cast<const BYTE*>(list.c_str()),
                          static_cast<DWORD>((list.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~HostBrowsers() {
    if (key_ == nullptr) return;
    if (hadOld_) {
      RegSetValueExW(key_, L"Browsers", 0, oldType_, old_.data(), static_cast<DWORD>(old_.size()));
    } else {
      RegDeleteValueW(key_, L"Browsers");
    }
    RegCloseKey(key_);
    if (created_) RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser");
  }
  HostBrowsers(const HostBrowsers&) = delete;
  HostBrowsers& operator=(const HostBrowsers&) = delete;
  bool set() const { return set_; }

private:
  HKEY key_ = nullptr;
  bool created_ = false;
  bool hadOld_ = false;
  DWORD oldType_ = REG_SZ;
  std::vector<BYTE> old_;
  bool set_ = false;
};

// The prefix's folders and the shortcuts of the tests in them.
struct Layout {
  fs::path userPrograms;
  fs::path commonPrograms;
  fs::path userDesktop;
  fs::path publicDesktop;
  fs::path tools;      // a subfolder of the user's Start menu with a desktop.ini
  fs::path files;      // a folder of this test's own (a document, another program copy)
  fs::path weixin;     // the test-window program where the messaging app is installed
  fs::path code;       // ... and where the code editor is
  fs::path edited;     // shortcuts that the tests change after listing
  fs::path retimed;
};

// The test-window program's arguments for a window of this title.
std::wstring windowArguments(const std::wstring& title) {
  return L"--window \"" + title + L"\" 640 420 --seconds 120";
}

class LaunchDesktopTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    test::startDesktopDetached();
    com_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    made_ = std::make_unique<Made>();
    problem_ = build();
  }

  static void TearDownTestSuite() {
    made_.reset();
    if (com_) CoUninitialize();
  }

  void SetUp() override {
    ASSERT_TRUE(com_);
    ASSERT_EQ(problem_, "") << "the shortcuts could not be made";
    control = std::make_unique<DesktopControl>(newDesktopBackend());
    ASSERT_FALSE(control->setPermissions(true, false, false));
  }

  // Makes the folders, programs and shortcuts; what went wrong, or empty.
  static std::string build() {
    Layout& l = layout_;
    l.userPrograms = variableFolder("APPDATA") / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    l.commonPrograms = variableFolder("ProgramData") / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    l.userDesktop = variableFolder("USERPROFILE") / "Desktop";
    l.publicDesktop = variableFolder("PUBLIC") / "Desktop";
    for (const fs::path& p : {l.userPrograms, l.commonPrograms, l.userDesktop, l.publicDesktop}) {
      if (!fs::is_directory(p)) return "no folder " + win::utf8(p);
    }
    Made& m = *made_;
    l.files = fs::temp_directory_path() / ("zelt-launch-test-" + std::to_string(GetCurrentProcessId()));
    m.folder(l.files);
    const fs::path programFiles = fs::path(L"C:\\Program Files");
    m.folder(programFiles / "Tencent");
    m.folder(programFiles / "Tencent" / "Weixin");
    l.weixin = programFiles / "Tencent" / "Weixin" / "Weixin.exe";
    m.folder(programFiles / "Microsoft VS Code");
    l.code = programFiles / "Microsoft VS Code" / "Code.exe";
    const fs::path qq = l.files / "QQ.exe";
    const fs::path document = l.files / pathFromUtf8("说明.txt");
    std::error_code error;
    for (const fs::path& copy : {l.weixin, l.code, qq}) {
      m.file(copy);
      fs::copy_file(testWindowProgram(), copy, fs::copy_options::overwrite_existing, error);
      if (error) return "cannot copy the test window to " + win::utf8(copy) + ": " + error.message();
    }
    m.file(document);
    std::ofstream(document) << "not a program\n";

    const fs::path system = systemFolder();
    const fs::path notepad = system / "notepad.exe";
    l.tools = l.userPrograms / pathFromUtf8("工具 Tools");
    m.folder(l.tools);
    m.folder(l.userPrograms / "x.lnk");  // a folder named like a shortcut: walked into
    l.edited = l.tools / pathFromUtf8("编辑过.lnk");
    l.retimed = l.tools / pathFromUtf8("时间.lnk");
    struct Link {
      fs::path file;
      fs::path target;
      std::wstring arguments;
    };
    const std::vector<Link> links = {
        {l.userPrograms / pathFromUtf8("微信.lnk"), l.weixin, windowArguments(L"微信")},
        {l.userPrograms / pathFromUtf8("腾讯QQ.lnk"), qq, windowArguments(L"腾讯QQ")},
        {l.userPrograms / pathFromUtf8("Wine 设置 Ｃｏｎｆｉｇ.lnk"), system / "winecfg.exe", L""},
        {l.userPrograms / pathFromUtf8("𠮷野家 😀 快捷方式.lnk"), notepad, L""},
        {l.userPrograms / "CONTROL PANEL.LNK", system / "control.exe", L""},
        {l.userPrograms / pathFromUtf8("命令提示符.lnk"), system / "cmd.exe", L""},
        {l.userPrograms / pathFromUtf8("说明文档.lnk"), document, L""},
        {l.userPrograms / pathFromUtf8("丢失的程序.lnk"), programFiles / "Zelt Missing" / "missing.exe", L""},
        {l.userPrograms / "Microsoft Edge.lnk", notepad, L""},
        {l.userPrograms / "x.lnk" / pathFromUtf8("内层 Inner.lnk"), notepad, L""},
        {l.tools / "Paint.lnk", notepad, L""},
        {l.tools / "Resource Name.lnk", notepad, L""},
        {l.tools / "Missing Resource.lnk", notepad, L""},
        {l.edited, notepad, L""},
        {l.retimed, notepad, L""},
        {l.commonPrograms / "Microsoft Edge.lnk", notepad, L""},
        {l.commonPrograms / "Winecfg.lnk", system / "winecfg.exe", L""},
        {l.userDesktop / pathFromUtf8("桌面 记事本.lnk"), notepad, L""},
        {l.publicDesktop / pathFromUtf8("公共 Public.lnk"), system / "control.exe", L""},
    };
    for (const Link& link : links) {
      m.file(link.file);
      const HRESULT hr = makeShortcut(link.file, link.target, link.arguments);
      if (FAILED(hr)) return "cannot make the shortcut " + win::utf8(link.file) + ": " + std::to_string(hr);
    }
    // A shortcut file that is no shortcut, and a file that is not named like one.
    const fs::path broken = l.userPrograms / pathFromUtf8("损坏.lnk");
    m.file(broken);
    std::ofstream(broken, std::ios::binary) << "this is not a shell link";
    const fs::path readme = l.userPrograms / "readme.txt";
    m.file(readme);
    std::ofstream(readme, std::ios::binary) << "not a shortcut";
    // Shown names as Windows gives its own shortcuts: one written out, one from a string of the
    // test-window program, one naming a module that is not there (the file's own name stays).
    const fs::path ini = l.tools / "desktop.ini";
    m.file(ini);
    const std::wstring text = L"; shown names\r\n"
                              L"[.ShellClassInfo]\r\n"
                              L"Paint.lnk=Not this section\r\n"
                              L"[LocalizedFileNames]\r\n"
                              L"Paint.lnk=画图\r\n"
                              L"Resource Name.lnk=@" + testWindowProgram().native() + L",-101\r\n"
                              L"Missing Resource.lnk=@C:\\Zelt Missing\\none.dll,-5\r\n";
    std::ofstream(ini, std::ios::binary) << utf16leWithMark(text);
    return {};
  }

  Result<Json> command(const Json& c) { return control->executeContext(Context(), encodeJson(c), kOwner); }

  // The listed entries: names in order, and the id of the first entry of each name.
  struct Listing {
    std::vector<std::string> names;
    std::map<std::string, std::string> ids;
  };
  Listing apps() {
    Listing listing;
    Result<Json> r = command({{"op", "apps"}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return listing;
    for (const Json& app : (*r)["apps"]) {
      const std::string name = app["name"].get<std::string>();
      listing.names.push_back(name);
      listing.ids.emplace(name, app["id"].get<std::string>());
    }
    return listing;
  }

  // Launches the entry of this name from a fresh listing.
  Error launch(const std::string& name) {
    const Listing listing = apps();
    const auto found = listing.ids.find(name);
    if (found == listing.ids.end()) return Error("not listed: " + name);
    Result<Json> r = command({{"op", "launch"}, {"app_id", found->second}});
    return r.ok() ? Error() : r.error();
  }

  static inline bool com_ = false;
  static inline std::unique_ptr<Made> made_;
  static inline std::string problem_;
  static inline Layout layout_;

  std::unique_ptr<DesktopControl> control;
};

// The independent walk's list of the prefix's applications, or an error text.
Result<std::vector<std::string>> walkedList(const fs::path& work) {
  const std::optional<fs::path> python = windowsPath("/usr/bin/python3");
  const std::optional<std::string> dosdevices = unixPath(L"C:\\");
  const std::optional<std::string> out = unixPath(work / "walk.json");
  if (!python || !dosdevices || !out) return Error("the Wine path conversions are missing");
  Json variables = Json::object();
  for (const char* name : {"APPDATA", "ProgramData", "USERPROFILE", "PUBLIC", "LOCALAPPDATA"}) {
    variables[name] = getEnv(name).value_or("");
  }
  // C:\ is a link in the dosdevices folder: its parent holds every drive.
  const std::string devices = fs::path(*dosdevices).parent_path().parent_path().generic_string();
  const Json request{{"out", *out},
                     {"dosdevices", devices},
                     {"variables", variables},
                     {"strings", ZELT_TEST_WINDOW_STRINGS},
                     {"strings_module", win::utf8(testWindowProgram())}};
  const fs::path requestFile = work / "walk-request.json";
  std::ofstream(requestFile, std::ios::binary) << request.dump();
  const std::optional<std::string> requestUnix = unixPath(requestFile);
  if (!requestUnix) return Error("no Unix path for the request");
  // A host program started from Wine runs without a process handle to wait on: its answer is
  // awaited as a file, which it writes whole and then renames into place.
  std::wstring line = L"\"" + python->native() + L"\" \"" + wide(ZELT_START_MENU_WALK) + L"\" \"" + wide(*requestUnix) +
                      L"\"";
  PROCESS_INFORMATION info{};
  if (!test::startDetached(*python, line, info)) return Error("python3 could not be started");
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  const fs::path answer = work / "walk.json";
  for (int i = 0; i < 1200 && !fs::exists(answer); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream in(answer, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return Error("the walk gave no answer within 60 s");
  Result<Json> parsed = parseJson(text, 1 << 20);
  if (!parsed) return Error("the walk's answer is no JSON: " + text);
  if (parsed->is_object()) return Error("the walk failed: " + (*parsed)["error"].get<std::string>());
  std::vector<std::string> names;
  for (const Json& name : *parsed) names.push_back(name.get<std::string>());
  return names;
}

TEST_F(LaunchDesktopTest, TheListIsTheStartMenusAndDesktopsAsAnIndependentWalkFindsThem) {
  if (!unixPath(L"C:\\")) GTEST_SKIP() << "the independent walk reads the folders through Wine's Unix paths";
  for (const char* file : {"walk.json", "walk.json.part", "walk-request.json"}) made_->file(layout_.files / file);
  const Listing listing = apps();
  Result<std::vector<std::string>> walked = walkedList(layout_.files);
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  EXPECT_EQ(listing.names, *walked);
  EXPECT_EQ(listing.names.size(), walked->size());

  // The walk and the list agree; and they hold what the folders were made to show.
  const auto count = [&](std::string_view name) { return std::count(listing.names.begin(), listing.names.end(), name); };
  struct Expectation {
    std::string name;
    long times;
  };
  const std::vector<Expectation> expectations = {
      {"记事本", 1},                     // built-in
      {"微信", 1},                       // the shortcut hides the installed program's entry
      {"Visual Studio Code", 1},         // an installed program without a shortcut
      {"Microsoft Edge", 2},             // the same name in both Start menus
      {"腾讯QQ", 1},
      {"Wine 设置 Ｃｏｎｆｉｇ", 1},
      {"𠮷野家 😀 快捷方式", 1},
      {"CONTROL PANEL", 1},              // ".LNK"
      {"内层 Inner", 1},                 // inside a folder named "x.lnk"
      {"画图", 1},                       // desktop.ini
      {"Resource Paint", 1},             // desktop.ini, an indirect string
      {"Missing Resource", 1},           // desktop.ini names a module that is not there
      {"损坏", 1},                       // not a shell link inside: listed, refused at launch
      {"桌面 记事本", 1},                // the user's desktop
      {"公共 Public", 1},                // the public desktop
      {"Paint", 0},
      {"Resource Name", 0},
      {"readme", 0},
      {"x", 0},
      {"desktop", 0},
  };
  for (const Expectation& e : expectations) EXPECT_EQ(count(e.name), e.times) << e.name;
}

TEST_F(LaunchDesktopTest, ProgramsLaunchInFrontAndASecondLaunchRestoresTheirWindow) {
  struct Case {
    std::string entry;
    std::wstring exe;
    fs::path path;  // the program's executable
  };
  const fs::path system = systemFolder();
  const std::vector<Case> cases = {
      {"记事本", L"notepad.exe", system / "notepad.exe"},                   // built-in
      {"Winecfg", L"winecfg.exe", system / "winecfg.exe"},                   // a shortcut of the common menu
      {"CONTROL PANEL", L"control.exe", system / "control.exe"},             // a shortcut named ".LNK"
      {"微信", L"Weixin.exe", layout_.weixin},                                // the messaging app's shortcut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Started started;
    const std::set<DWORD> before = processesOf(c.exe);
    const auto begin = std::chrono::steady_clock::now();
    const Error launched = launch(c.entry);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    const std::set<DWORD> after = processesOf(c.exe);
    const std::set<DWORD> fresh = without(after, before);
    started.add(fresh);
    ASSERT_FALSE(launched) << launched.message();
    std::printf("%s: in front %lld ms after the launch began\n", c.entry.c_str(), static_cast<long long>(took.count()));
    RecordProperty(c.entry + " ms to foreground", std::to_string(took.count()));
    ASSERT_EQ(fresh.size(), 1u) << "one new process of the program";
    const DWORD pid = *fresh.begin();
    HWND window = GetForegroundWindow();
    EXPECT_EQ(foregroundProcess(), pid);
    EXPECT_TRUE(sameWindowsName(windowExecutable(window), win::utf8(c.path))) << windowExecutable(window);
    // The helper has ended: the program runs on.
    EXPECT_TRUE(keepsRunning(pid, 1000));

    // Open and minimised: the next launch brings the same program back, starting nothing.
    ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(becomesIconic(window, true));
    const Error again = launch(c.entry);
    EXPECT_FALSE(again) << again.message();
    EXPECT_EQ(processesOf(c.exe), after);
    EXPECT_FALSE(IsIconic(window));
    EXPECT_EQ(foregroundProcess(), pid);
    started.add(without(processesOf(c.exe), before));
  }
}

TEST_F(LaunchDesktopTest, TheProgramOutlivesTheHelperAndHoldsNoneOfItsPipes) {
  // The helper run as launchIsolated runs it, with a long grace for its pipes: a program that had
  // taken them over would keep them open until the grace ran out.
  std::vector<DesktopApplication> listed = listApplications(*systemApplicationFiles());
  const auto found = std::find_if(listed.begin(), listed.end(), [](const auto& a) { return a.name == "微信"; });
  ASSERT_NE(found, listed.end());
  EXPECT_TRUE(sameWindowsName(found->path, win::utf8(layout_.userPrograms / pathFromUtf8("微信.lnk")))) << found->path;
  ProcessSpec spec;
  spec.program = currentExecutable();
  spec.args = {std::string(kLaunchHelperSwitch)};
  spec.input = encodeJson(launchRequestFor(*found));
  spec.keepDescendants = true;
  spec.pipeGrace = 10s;
  spec.timeLimit = 20s;
  spec.onStarted = [](long pid) { allowForegroundFor(pid); };
  Started started;
  const std::set<DWORD> before = processesOf(L"Weixin.exe");
  Result<ProcessResult> run = runProcess(Context(), spec);
  const std::set<DWORD> fresh = without(processesOf(L"Weixin.exe"), before);
  started.add(fresh);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(run->output, "{\"ok\":true}\n");
  EXPECT_FALSE(run->pipesLeftOpen) << "the started program holds the helper's output";
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(keepsRunning(*fresh.begin(), 1000));
  EXPECT_EQ(foregroundProcess(), *fresh.begin());
}

TEST_F(LaunchDesktopTest, WineStartsAShortcutWithoutAProcessHandle) {
  // Why a shortcut's program is known by the shortcut's own target and not by the started
  // process: the shell starts the program but hands back no process for a shortcut here.
  Started started;
  const std::set<DWORD> before = processesOf(L"Weixin.exe");
  const fs::path shortcut = layout_.userPrograms / pathFromUtf8("微信.lnk");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = shortcut.c_str();
  info.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(ShellExecuteExW(&info));
  const bool handle = info.hProcess != nullptr;
  if (handle) CloseHandle(info.hProcess);
  std::set<DWORD> fresh;
  for (int i = 0; i < 200 && fresh.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    fresh = without(processesOf(L"Weixin.exe"), before);
  }
  started.add(fresh);
  EXPECT_FALSE(handle);
  EXPECT_EQ(fresh.size(), 1u) << "the shortcut's program was not started";
}

TEST_F(LaunchDesktopTest, LaunchesThatCannotBeDoneSayWhy) {
  // Shortcuts changed after the listing: rewritten, and only its time moved by 100 ns.
  const Listing listing = apps();
  ASSERT_EQ(makeShortcut(layout_.edited, systemFolder() / "notepad.exe", L"", L"rewritten after listing"), S_OK);
  {
    HANDLE h = CreateFileW(layout_.retimed.c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME written{};
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
    ULARGE_INTEGER ticks{};
    ticks.LowPart = written.dwLowDateTime;
    ticks.HighPart = written.dwHighDateTime;
    ticks.QuadPart += 1;
    written.dwLowDateTime = ticks.LowPart;
    written.dwHighDateTime = ticks.HighPart;
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &written));
    CloseHandle(h);
  }
  for (const char* name : {"编辑过", "时间"}) {
    Result<Json> r = command({{"op", "launch"}, {"app_id", listing.ids.at(name)}});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(), kShortcutChanged) << name;
  }

  struct Case {
    std::string entry;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"命令提示符", kTerminalRefused},  // a shortcut to cmd.exe
      {"说明文档", kNotAProgram},        // a shortcut to a text file
      {"丢失的程序", kNotAProgram},      // Wine resolves a missing target as it stands
      {"损坏", kLinkNotLoaded},          // not a shell link inside
      {"服务器管理器", kShellFailed},    // Wine has no ServerManager.exe
      {"计算器", kShellFailed},          // no win32calc.exe: "calculator:", which Wine cannot open
      {"Windows 设置", kShellFailed},    // "ms-settings:", which Wine cannot open
  };
  const std::set<DWORD> cmd = processesOf(L"cmd.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const Error e = launch(c.entry);
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ(processesOf(L"cmd.exe"), cmd) << "a terminal was started";
}

TEST_F(LaunchDesktopTest, TheDefaultBrowserIsWinesLauncherWhoseWindowNeverComes) {
  // Wine maps "https" to its launcher of the host's browser, which opens no window of its own.
  wchar_t handler[MAX_PATH] = {};
  DWORD length = MAX_PATH;
  ASSERT_EQ(AssocQueryStringW(0x1000 /* ASSOCF_IS_PROTOCOL */, ASSOCSTR_EXECUTABLE, L"https", L"open", handler, &length),
            S_OK);
  EXPECT_TRUE(sameWindowsName(windowsFileName(win::narrow(handler)), "winebrowser.exe")) << win::narrow(handler);
  // The launcher hands "about:blank" to this program of the host instead of a browser.
  const HostBrowsers browsers(L"/bin/true");
  ASSERT_TRUE(browsers.set());
  const auto begin = std::chrono::steady_clock::now();
  const Error e = launch("默认浏览器");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  EXPECT_EQ(e.message(), kUnconfirmed);
  std::printf("the default browser's launch ended after %lld ms\n", static_cast<long long>(took.count()));
}

// The whole group runs once as it is and once more with LANG=zh_CN.UTF-8 (a second CTest
// registration), where Wine gives the code page of Simplified Chinese.
TEST(LaunchDesktopLocale, TheChineseRunHasTheChineseCodePage) {
  const char* lang = std::getenv("LANG");
  if (lang == nullptr || std::string_view(lang) != "zh_CN.UTF-8") {
    GTEST_SKIP() << "the code page is checked in the run with LANG=zh_CN.UTF-8";
  }
  EXPECT_EQ(GetACP(), 936u);
}

}  // namespace
}  // namespace zelt

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == zelt::kLaunchHelperSwitch) return zelt::serveLaunchHelper();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
