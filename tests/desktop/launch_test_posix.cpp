// The caller side of the launch helper against small /bin/sh helpers (replies, deaths, hangs, a
// program that outlives its helper), and the client's own executable as the helper.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/timefmt.h"
#include "desktop/launch.h"
#include "support/sandbox.h"
#include "system/paths.h"
#include "system/process.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTimedOut = "启动软件超时，客户端仍在运行；请检查电脑，不会自动重试";
constexpr std::string_view kDied = "Windows 启动软件的辅助进程异常退出，客户端仍在运行；请检查电脑后重试";
constexpr std::string_view kUnreadable = "无法确认软件启动结果，请检查电脑；不会自动重试";

const DesktopApplication kNotepad{"a1", "记事本", "builtin:notepad", 0, SystemTime()};

class LaunchCallerTest : public test::SandboxTest {
protected:
  // A helper program that runs the given shell script.
  std::filesystem::path helper(const std::string& script) {
    const std::filesystem::path p = sandbox.write("helper-" + std::to_string(count_++), "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }

private:
  int count_ = 0;
};

TEST_F(LaunchCallerTest, TheHelperGetsTheEntryAndItsReplyCounts) {
  // The helper checks its single argument and the request, then answers.
  const auto p = helper(R"(
[ "$#" = 1 ] && [ "$1" = --desktop-launch-helper ] || exit 3
request=$(cat)
[ "$request" = '{"path":"C:\\Apps\\微信.lnk","size":2048,"modified":"2023-11-14T22:13:20.5Z"}' ] || exit 4
printf '{"ok":true}\n')");
  const DesktopApplication weixin{"a2", "微信", "C:\\Apps\\微信.lnk", 2048,
                                  SystemTime(std::chrono::milliseconds(1'700'000'000'500))};
  EXPECT_FALSE(launchThrough(p, Context(), weixin));
}

TEST_F(LaunchCallerTest, WhatTheHelperDoesDecidesTheMessage) {
  struct Case {
    const char* what;
    std::string script;
    std::string_view error;
  };
  const Case cases[] = {
      {"its message", R"(printf '{"ok":false,"message":"快捷方式目标不是本机程序"}\n')", "快捷方式目标不是本机程序"},
      {"a 700-byte message", "printf '{\"ok\":false,\"message\":\"%s\"}' $(head -c 700 /dev/zero | tr '\\0' m)",
       "Windows 无法打开该软件"},
      {"no message", R"(printf '{"ok":false}')", "Windows 无法打开该软件"},
      {"two values", R"(printf '{"ok":true}{"ok":true}')", kUnreadable},
      {"an unknown key", R"(printf '{"ok":true,"pid":1}')", kUnreadable},
      {"nothing at all", "exit 0", kUnreadable},
      {"an output flood", "head -c 100000 /dev/zero | tr '\\0' ' '; printf '{\"ok\":true}'", kUnreadable},
      {"a valid reply and a non-zero status", R"(printf '{"ok":true}'; exit 2)", kDied},
      {"killed", R"(printf '{"ok":true}'; kill -9 $$)", kDied},
      {"megabytes on standard error", R"(head -c 3000000 /dev/zero >&2; printf '{"ok":true}')", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launchThrough(helper(c.script), Context(), kNotepad).message(), c.error) << c.what;
  }
  EXPECT_EQ(launchThrough(sandbox / "missing", Context(), kNotepad).message(), "无法启动软件辅助进程");
}

TEST_F(LaunchCallerTest, AHangingHelperEndsWithTheCallersContext) {
  const auto p = helper("exec sleep 60");
  // Stopped by the caller: the timeout message at once.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  EXPECT_EQ(launchThrough(p, Context(stop.get_token()), kNotepad).message(), kTimedOut);
  // The caller's deadline, earlier than the helper's own 20 seconds.
  EXPECT_EQ(launchThrough(p, Context().withTimeout(300ms), kNotepad).message(), kTimedOut);
}

TEST_F(LaunchCallerTest, TheStartedProgramOutlivesTheHelperAndItsPipesDoNotCount) {
  // The helper answers, then leaves a program behind that holds its output open: the reply
  // counts after the pipes' grace, and the program keeps running.
  const std::filesystem::path pidFile = sandbox / "program.pid";
  const auto p = helper("printf '{\"ok\":true}'; sleep 60 & echo $! > '" + pidFile.string() + "'");
  EXPECT_FALSE(launchThrough(p, Context(), kNotepad));
  std::ifstream in(pidFile);
  long pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "the started program was ended with its helper";
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(LaunchHelperProgramTest, TheClientAnswersThatLaunchingNeedsWindows) {
  const std::filesystem::path client = currentExecutable().parent_path() / std::filesystem::u8path(ZELT_DESKTOP_RELATIVE);
  ASSERT_TRUE(std::filesystem::exists(client)) << client;
  EXPECT_EQ(launchThrough(client, Context(), kNotepad).message(), "桌面控制仅支持 Windows 10/11");

  // Its answers to bad requests: one object and a line feed, status 0, and nothing else.
  for (const std::string& input : {std::string("{}"), std::string(20000, '{'), std::string("\xFF")}) {
    ProcessSpec spec;
    spec.program = client;
    spec.args = {std::string(kLaunchHelperSwitch)};
    spec.input = input;
    spec.timeLimit = 30s;
    Result<ProcessResult> r = runProcess(Context(), spec);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, 0);
    EXPECT_EQ(r->output, "{\"ok\":false}\n");
    EXPECT_EQ(r->errorOutput, "");
  }
}

}  // namespace
}  // namespace zelt
