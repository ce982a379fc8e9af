// Child processes on Windows. The test program is its own child: started with the variable
// ZELT_PROCESS_TEST_HELPER set, it acts out the requested part before any test runs and exits.
#include "system/wide_windows.h"
#include <shellapi.h>

#include "system/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/sandbox.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;

using win::narrow;

constexpr const char* kHelperVariable = "ZELT_PROCESS_TEST_HELPER";

void writeAll(HANDLE h, std::string_view s) {
  while (!s.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr)) return;
    s.remove_prefix(n);
  }
}

std::filesystem::path selfPath() {
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

// The helper side. Arguments are read with CommandLineToArgvW, the parser programs use.
int runHelper(const std::wstring& mode) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  LocalFree(argv);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (mode == L"args") {
    for (const std::wstring& a : args) {
      writeAll(out, narrow(a));
      writeAll(out, std::string_view("\0", 1));
    }
    return 0;
  }
  if (mode == L"cat") {
    std::vector<char> buffer(65536);
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) &&
           n > 0) {
      writeAll(out, std::string_view(buffer.data(), n));
    }
    writeAll(err, "done");
    return 0;
  }
  if (mode == L"exit") return _wtoi(args.at(0).c_str());
  if (mode == L"spam") {
    const std::string a(100000, 'a');
    const std::string b(100000, 'b');
    for (int i = 0; i < 40; ++i) {
      writeAll(out, a);
      writeAll(err, b);
    }
    return 7;
  }
  if (mode == L"sleep") {
    Sleep(30000);
    return 0;
  }
  if (mode == L"env") {
    std::wstring value(32768, L'\0');
    DWORD n = GetEnvironmentVariableW(args.at(0).c_str(), value.data(), static_cast<DWORD>(value.size()));
    writeAll(out, n == 0 ? std::string("<unset>") : narrow(value.substr(0, n)));
    return 0;
  }
  if (mode == L"cwd") {
    std::wstring dir(32768, L'\0');
    dir.resize(GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()));
    writeAll(out, narrow(dir));
    return 0;
  }
  if (mode == L"touch") {
    std::ofstream(std::filesystem::path(args.at(0))) << narrow(args.at(1));
    return 0;
  }
  if (mode == L"tree" || mode == L"tree-leave") {
    // A grandchild that inherits the standard handles and sleeps.
    SetEnvironmentVariableW(L"ZELT_PROCESS_TEST_HELPER", L"sleep");
    std::wstring self = selfPath().native();
    std::wstring line = L"\"" + self + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      return 9;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    writeAll(out, std::to_string(info.dwProcessId));
    if (mode == L"tree") Sleep(30000);
    return 0;
  }
  return 99;
}

// Runs before the tests, in the helper process only.
const bool helperDone = [] {
  wchar_t mode[64];
  DWORD n = GetEnvironmentVariableW(L"ZELT_PROCESS_TEST_HELPER", mode, 64);
  if (n > 0 && n < 64) ExitProcess(static_cast<UINT>(runHelper(std::wstring(mode, n))));
  return false;
}();

ProcessSpec helper(const char* mode, std::vector<std::string> args = {}) {
  ProcessSpec spec;
  spec.program = selfPath();
  spec.args = std::move(args);
  spec.environment = {{kHelperVariable, mode}};
  return spec;
}

ProcessResult run(const ProcessSpec& spec, const Context& ctx = Context()) {
  Result<ProcessResult> r = runProcess(ctx, spec);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : ProcessResult{};
}

// True once the process has ended (or its id names no process any more).
bool becomesGone(long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  bool gone = WaitForSingleObject(h, 2000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

TEST(ProcessWindows, ReportsTheExitStatus) {
  for (int code : {0, 3, 255}) {
    ProcessSpec spec = helper("exit", {std::to_string(code)});
    // Wine closes an ended child's pipe ends up to a few hundred milliseconds after the process
    // reports its end, past the default grace. The grace only has to outlast that here: nothing
    // else holds these pipes, so they must not be reported as left open.
    spec.pipeGrace = 3s;
    ProcessResult r = run(spec);
    EXPECT_EQ(r.exitCode, code);
    EXPECT_FALSE(r.timedOut || r.cancelled || r.pipesLeftOpen);
  }
}

TEST(ProcessWindows, ArgumentsArrivePrecisely) {
  const std::vector<std::string> args = {
      "a b", "  leading and trailing  ", "quote\"d", "中文 参数", "", "back\\slash\\", "x \\\"y\\\\", "\t", "%PATH%",
      "--flag=value with spaces",
  };
  ProcessResult r = run(helper("args", args));
  std::vector<std::string> got;
  for (std::size_t start = 0; start < r.output.size();) {
    std::size_t end = r.output.find('\0', start);
    got.push_back(r.output.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(got, args);
}

TEST(ProcessWindows, PassesInputThroughExactly) {
  ProcessSpec spec = helper("cat");
  for (int i = 0; i < 2 * 1024 * 1024; ++i) spec.input += static_cast<char>((i * 7) % 256);
  spec.outputLimit = spec.input.size();
  ProcessResult r = run(spec);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.output == spec.input);
  EXPECT_EQ(r.errorOutput, "done");
}

TEST(ProcessWindows, ChildThatIgnoresItsInputIsNotAnError) {
  ProcessSpec spec = helper("exit", {"4"});
  spec.input.assign(8 * 1024 * 1024, 'x');
  EXPECT_EQ(run(spec).exitCode, 4);
}

TEST(ProcessWindows, KeepsOutputUpToTheLimitAndDrainsTheRest) {
  ProcessSpec spec = helper("spam");
  spec.outputLimit = 1000;
  ProcessResult r = run(spec);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.output, std::string(1000, 'a'));
  EXPECT_EQ(r.errorOutput, std::string(1000, 'b'));
  EXPECT_TRUE(r.outputTruncated);
  EXPECT_TRUE(r.errorOutputTruncated);
}

TEST(ProcessWindows, TimeLimitKillsTheWholeTree) {
  // The tree is only a tree once the child has started its own child and said so, and on a busy
  // machine starting two processes under Wine can take longer than a short limit: then the limit
  // ends the child alone, and the run is made again with a longer one.
  ProcessResult r;
  for (auto limit : {500ms, 2000ms, 8000ms}) {
    ProcessSpec spec = helper("tree");
    spec.timeLimit = limit;
    r = run(spec);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    if (!r.output.empty()) break;
  }
  const long grandchild = std::atol(r.output.c_str());
  ASSERT_GT(grandchild, 0) << "the child had not started its own child within 8 s: " << r.output;
  EXPECT_TRUE(becomesGone(grandchild));
}

TEST(ProcessWindows, WhatTheChildLeavesBehindEndsWithTheRun) {
  ProcessSpec spec = helper("tree-leave");
  spec.pipeGrace = 100ms;
  ProcessResult r = run(spec);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.pipesLeftOpen);
  const long grandchild = std::atol(r.output.c_str());
  ASSERT_GT(grandchild, 0) << r.output;
  EXPECT_TRUE(becomesGone(grandchild));
}

// Ends a process that a test left running on purpose.
void endProcess(long pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  WaitForSingleObject(h, 5000);
  CloseHandle(h);
}

TEST(ProcessWindows, KeptDescendantsOutliveTheRunAndOthersDoNot) {
  // The child starts a grandchild that sleeps for 30 s and either ends at once ("tree-leave") or
  // sleeps itself until the time limit kills it ("tree").
  struct Case {
    const char* mode;
    bool keep;
    bool limited;
    bool survives;
  };
  const Case cases[] = {
      {"tree-leave", false, false, false},
      {"tree-leave", true, false, true},
      {"tree", false, true, false},
      {"tree", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.keep ? " keeping descendants" : " owning the tree"));
    ProcessResult r;
    long child = 0;
    // A limit can pass before a slow start has reported the grandchild (see above): then the run
    // is made again with a longer one.
    for (auto limit : {1000ms, 4000ms, 10000ms}) {
      ProcessSpec spec = helper(c.mode);
      spec.keepDescendants = c.keep;
      if (c.limited) spec.timeLimit = limit;
      spec.pipeGrace = 100ms;
      spec.onStarted = [&](long pid) { child = pid; };
      r = run(spec);
      if (!r.output.empty() || !c.limited) break;
    }
    EXPECT_EQ(r.timedOut, c.limited);
    const long grandchild = std::atol(r.output.c_str());
    ASSERT_GT(grandchild, 0) << "the child did not report its own child: " << r.output;
    ASSERT_GT(child, 0);
    // The child itself is the run's in every case: it has ended, or was ended.
    EXPECT_TRUE(becomesGone(child));
    if (c.survives) {
      EXPECT_FALSE(becomesGone(grandchild)) << "the grandchild ended with the run";
      endProcess(grandchild);
    }
    EXPECT_TRUE(becomesGone(grandchild));
  }
}

TEST(ProcessWindows, StopRequestKillsTheChild) {
  std::stop_source stop;
  long pid = 0;
  ProcessSpec spec = helper("sleep");
  spec.onStarted = [&](long p) { pid = p; };
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  ProcessResult r = run(spec, Context(stop.get_token()));
  stopper.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timedOut);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(becomesGone(pid));
}

TEST(ProcessWindows, EnvironmentNamesCompareIgnoringCase) {
  ProcessSpec spec = helper("env", {"ZELT_PROCESS_VALUE"});
  spec.environment.emplace_back("zelt_process_value", "first");
  spec.environment.emplace_back("ZELT_PROCESS_VALUE", "值 2");
  EXPECT_EQ(run(spec).output, "值 2");
  ProcessSpec inherited = helper("env", {"PATH"});
  EXPECT_NE(run(inherited).output, "<unset>");
}

TEST(ProcessWindows, RunsInTheWorkingDirectory) {
  test::Sandbox sandbox;
  std::filesystem::create_directory(sandbox / "工作 目录");
  ProcessSpec spec = helper("cwd");
  spec.workingDirectory = sandbox / "工作 目录";
  ProcessResult r = run(spec);
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(r.output), sandbox / "工作 目录")) << r.output;
}

TEST(ProcessWindows, StartFailuresAreErrors) {
  for (const wchar_t* program : {L"C:\\nonexistent\\zelt-program.exe", L"zelt-no-such-program-anywhere"}) {
    ProcessSpec spec;
    spec.program = program;
    Result<ProcessResult> r = runProcess(Context(), spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("无法启动程序", 0), 0u) << r.error().message();
  }
  std::optional<std::filesystem::path> cmd = findExecutable("cmd");
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd->is_absolute());
}

TEST(ProcessWindows, DetachedStartRunsWithoutWaiting) {
  test::Sandbox sandbox;
  const std::filesystem::path marker = sandbox / "marker";
  SetEnvironmentVariableW(L"ZELT_PROCESS_TEST_HELPER", L"touch");
  Error started = startDetached(selfPath(), {narrow(marker.native()), "打开 了"});
  SetEnvironmentVariableW(L"ZELT_PROCESS_TEST_HELPER", nullptr);
  ASSERT_FALSE(started) << started.message();
  std::string content;
  for (int i = 0; i < 500 && content.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    content = test::Sandbox::read(marker);
  }
  EXPECT_EQ(content, "打开 了");
  EXPECT_TRUE(startDetached(L"C:\\nonexistent\\zelt-program.exe", {}));
}

}  // namespace
}  // namespace zelt
