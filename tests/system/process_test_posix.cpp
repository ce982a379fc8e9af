// Child processes on Linux, driven with /bin/sh scripts.
#include "system/process.h"

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/fake_clock.h"
#include "support/sandbox.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;

ProcessSpec shell(std::string script, std::vector<std::string> args = {}) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script), "sh"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

ProcessResult run(const ProcessSpec& spec, const Context& ctx = Context()) {
  Result<ProcessResult> r = runProcess(ctx, spec);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : ProcessResult{};
}

// True once the process is gone or a zombie (an orphan's zombie waits for whoever adopted it).
bool processGone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

bool becomesGone(long pid) {
  for (int i = 0; i < 200; ++i) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The run reaped its child: no zombie of it is left for this process to collect.
bool reaped(long pid) {
  return ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Process, ReportsTheExitStatus) {
  struct Case {
    const char* script;
    int exitCode;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255}, Case{"kill -TERM $$", -1},
                        Case{"false", 1}}) {
    long pid = 0;
    ProcessSpec spec = shell(c.script);
    spec.onStarted = [&](long p) { pid = p; };
    ProcessResult r = run(spec);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r.succeeded(), c.exitCode == 0) << c.script;
    EXPECT_FALSE(r.timedOut || r.cancelled || r.pipesLeftOpen) << c.script;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reaped(pid)) << c.script;
  }
}

TEST(Process, PassesInputThroughExactly) {
  std::string input;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) input += static_cast<char>((i * 7) % 256);  // includes NUL bytes
  ProcessSpec spec = shell("cat; printf 'done' >&2");
  spec.input = input;
  spec.outputLimit = input.size();
  ProcessResult r = run(spec);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.size(), input.size());
  EXPECT_TRUE(r.output == input);
  EXPECT_FALSE(r.outputTruncated);
  EXPECT_EQ(r.errorOutput, "done");
}

TEST(Process, EmptyInputIsAnImmediateEndOfInput) {
  ProcessResult r = run(shell("wc -c"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.substr(std::min(r.output.size(), r.output.find_first_not_of(' '))), "0\n");
}

TEST(Process, ChildThatIgnoresOrClosesItsInputIsNotAnError) {
  for (const char* script : {"exit 4", "exec 0<&-; sleep 0.05; exit 4", "head -c 10 >/dev/null; exit 4"}) {
    ProcessSpec spec = shell(script);
    spec.input.assign(8 * 1024 * 1024, 'x');  // far more than a pipe holds
    ProcessResult r = run(spec);
    EXPECT_EQ(r.exitCode, 4) << script;
  }
}

TEST(Process, KeepsOutputUpToTheLimitAndDrainsTheRest) {
  // 4 MB to each stream, interleaved: a runner that read only one stream at a time would leave
  // the child blocked on the other one.
  ProcessSpec spec = shell(
      "i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero | tr '\\0' a; head -c 100000 /dev/zero | tr '\\0' b >&2;"
      " i=$((i+1)); done; exit 7");
  spec.outputLimit = 1000;
  ProcessResult r = run(spec);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.output, std::string(1000, 'a'));
  EXPECT_EQ(r.errorOutput, std::string(1000, 'b'));
  EXPECT_TRUE(r.outputTruncated);
  EXPECT_TRUE(r.errorOutputTruncated);
}

TEST(Process, TruncatedOnlyWhenSomethingWasDropped) {
  struct Case {
    std::size_t limit;
    std::string output;
    bool truncated;
  };
  for (const Case& c : {Case{5, "abcde", false}, Case{4, "abcd", true}, Case{0, "", true}, Case{100, "abcde", false}}) {
    ProcessSpec spec = shell("printf abcde; printf abcde >&2");
    spec.outputLimit = c.limit;
    ProcessResult r = run(spec);
    EXPECT_EQ(r.output, c.output) << c.limit;
    EXPECT_EQ(r.errorOutput, c.output) << c.limit;
    EXPECT_EQ(r.outputTruncated, c.truncated) << c.limit;
    EXPECT_EQ(r.errorOutputTruncated, c.truncated) << c.limit;
  }
}

TEST(Process, TimeLimitKillsTheWholeTree) {
  long pid = 0;
  ProcessSpec spec = shell("sleep 30 & echo $!; sleep 30");
  spec.timeLimit = 300ms;
  spec.onStarted = [&](long p) { pid = p; };
  ProcessResult r = run(spec);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_FALSE(r.succeeded());
  const long grandchild = std::atol(r.output.c_str());
  ASSERT_GT(grandchild, 0) << r.output;
  EXPECT_TRUE(becomesGone(grandchild));
  EXPECT_TRUE(reaped(pid));
}

TEST(Process, WhatTheChildLeavesBehindEndsWithTheRun) {
  // The background process holds no pipe: the run ends when the shell does, and takes it along.
  ProcessResult r = run(shell("sleep 30 >/dev/null 2>&1 </dev/null & echo $!"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.pipesLeftOpen);
  const long background = std::atol(r.output.c_str());
  ASSERT_GT(background, 0) << r.output;
  EXPECT_TRUE(becomesGone(background));
}

TEST(Process, OutputPipesHeldByAGrandchildAreWaitedForOnlyTheGraceTime) {
  ProcessSpec spec = shell("sleep 30 & echo $!; echo started >&2");
  spec.pipeGrace = 50ms;
  ProcessResult r = run(spec);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.pipesLeftOpen);
  EXPECT_EQ(r.errorOutput, "started\n");
  const long grandchild = std::atol(r.output.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(becomesGone(grandchild));
}

TEST(Process, OutputWrittenAfterTheChildEndsWithinTheGraceIsKept) {
  ProcessSpec spec = shell("(sleep 0.1; echo late) & echo early");
  spec.pipeGrace = 5s;
  ProcessResult r = run(spec);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.pipesLeftOpen);
  EXPECT_EQ(r.output, "early\nlate\n");
}

TEST(Process, StopRequestKillsTheTree) {
  std::stop_source stop;
  long pid = 0;
  ProcessSpec spec = shell("sleep 30 & echo $!; sleep 30");
  spec.onStarted = [&](long p) { pid = p; };
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  ProcessResult r = run(spec, Context(stop.get_token()));
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  const long grandchild = std::atol(r.output.c_str());
  ASSERT_GT(grandchild, 0) << r.output;
  EXPECT_TRUE(becomesGone(grandchild));
  EXPECT_TRUE(reaped(pid));
}

TEST(Process, ARunThatKeepsDescendantsEndsOnlyTheChild) {
  // However the run ends, the child alone is ended: what it started keeps running (here with
  // its output redirected, so that the run does not wait for its pipes).
  enum class End { byItself, timeLimit, stop };
  for (End end : {End::byItself, End::timeLimit, End::stop}) {
    std::stop_source stop;
    long pid = 0;
    ProcessSpec spec = shell(end == End::byItself ? "sleep 30 >/dev/null 2>&1 & echo $!"
                                                  : "sleep 30 >/dev/null 2>&1 & echo $!; sleep 30");
    spec.keepDescendants = true;
    spec.onStarted = [&](long p) { pid = p; };
    if (end == End::timeLimit) spec.timeLimit = 300ms;
    std::jthread stopper([&] {
      if (end != End::stop) return;
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    ProcessResult r = run(spec, Context(stop.get_token()));
    EXPECT_EQ(r.timedOut, end == End::timeLimit);
    EXPECT_EQ(r.cancelled, end == End::stop);
    EXPECT_EQ(r.exitCode, end == End::byItself ? 0 : -1);
    EXPECT_TRUE(reaped(pid));
    const long grandchild = std::atol(r.output.c_str());
    ASSERT_GT(grandchild, 0) << r.output;
    // A kill sent to it would have taken effect by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(processGone(grandchild)) << static_cast<int>(end);
    ::kill(static_cast<pid_t>(grandchild), SIGKILL);
    EXPECT_TRUE(becomesGone(grandchild));
  }
}

TEST(Process, ContextDeadlineEndsTheRun) {
  std::stop_source stop;
  ProcessResult r = run(shell("sleep 30"), Context(stop.get_token()).withTimeout(200ms));
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timedOut);
}

TEST(Process, DeadlineOnAnotherClockIsNoticed) {
  test::FakeClock clock;
  std::stop_source stop;
  Context ctx(stop.get_token(), clock.steadyNow() + 10s, clock);
  std::jthread mover([&] {
    std::this_thread::sleep_for(150ms);
    clock.advance(11s);
  });
  ProcessResult r = run(shell("sleep 30"), ctx);
  EXPECT_TRUE(r.cancelled);
}

TEST(Process, AnEndedContextStartsNothing) {
  std::stop_source stop;
  stop.request_stop();
  bool started = false;
  ProcessSpec spec = shell("exit 0");
  spec.onStarted = [&](long) { started = true; };
  ProcessResult r = run(spec, Context(stop.get_token()));
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(started);
}

TEST(Process, StartFailuresAreErrors) {
  test::Sandbox sandbox;
  const std::filesystem::path notExecutable = sandbox.write("data.txt", "echo hi\n");
  struct Case {
    std::filesystem::path program;
    std::optional<std::filesystem::path> directory;
  };
  const Case cases[] = {
      {"/nonexistent/zelt-program", std::nullopt},
      {"zelt-no-such-program-anywhere", std::nullopt},
      {sandbox.path(), std::nullopt},
      {notExecutable, std::nullopt},
      {"/bin/sh", sandbox / "missing-dir"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    ProcessSpec spec;
    spec.program = c.program;
    spec.workingDirectory = c.directory;
    bool started = false;
    spec.onStarted = [&](long) { started = true; };
    Result<ProcessResult> r = runProcess(Context(), spec);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().message().rfind("无法启动程序", 0), 0u) << r.error().message();
    EXPECT_FALSE(started);
  }
}

TEST(Process, ArgumentsArrivePrecisely) {
  const std::vector<std::string> args = {
      "a b", "  leading and trailing  ", "quote\"d", "it's", "中文 参数", "", "back\\slash\\", "$HOME", "*",
      "new\nline", "-c", "--flag=value with spaces",
  };
  // Each argument followed by a NUL, which no argument can contain.
  ProcessResult r = run(shell("for a; do printf '%s\\0' \"$a\"; done", args));
  std::vector<std::string> got;
  for (std::size_t start = 0; start < r.output.size();) {
    std::size_t end = r.output.find('\0', start);
    got.push_back(r.output.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(got, args);
}

TEST(Process, ArgumentWithNulIsRefused) {
  ProcessSpec spec = shell("exit 0");
  spec.args.push_back(std::string("a\0b", 3));
  EXPECT_FALSE(runProcess(Context(), spec));
}

TEST(Process, EnvironmentAdditionsReplaceOrAdd) {
  ProcessSpec spec = shell("printf '%s|%s|%s' \"$ZELT_PROCESS_TEST\" \"$HOME\" \"${PATH:+has-path}\"");
  spec.environment = {{"ZELT_PROCESS_TEST", "first"}, {"HOME", "/home/其他"}, {"ZELT_PROCESS_TEST", "值 2"}};
  ProcessResult r = run(spec);
  EXPECT_EQ(r.output, "值 2|/home/其他|has-path");

  ProcessSpec bad = shell("exit 0");
  bad.environment = {{"A=B", "x"}};
  EXPECT_FALSE(runProcess(Context(), bad));
}

TEST(Process, RunsInTheWorkingDirectoryAndFindsBareNames) {
  test::Sandbox sandbox;
  std::filesystem::create_directory(sandbox / "工作 目录");
  ProcessSpec spec;
  spec.program = "sh";  // looked up in the search path
  spec.args = {"-c", "pwd -P"};
  spec.workingDirectory = sandbox / "工作 目录";
  ProcessResult r = run(spec);
  EXPECT_EQ(r.output, (sandbox / "工作 目录").string() + "\n");

  std::optional<std::filesystem::path> sh = findExecutable("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_FALSE(findExecutable("zelt-no-such-program-anywhere"));
  EXPECT_FALSE(findExecutable((sandbox / "工作 目录").string()));
}

TEST(Process, OnStartedGivesTheChildsProcessId) {
  long pid = 0;
  ProcessSpec spec = shell("echo $$");
  spec.onStarted = [&](long p) { pid = p; };
  ProcessResult r = run(spec);
  EXPECT_EQ(r.output, std::to_string(pid) + "\n");
}

TEST(Process, ChildStartsWithDefaultSignalHandling) {
  // This process ignores SIGPIPE, as servers do; the child must not inherit that.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ignore, &old);
  ProcessResult r = run(shell("kill -PIPE $$; echo survived"));
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "");
}

TEST(Process, ConcurrentRunsKeepTheirOwnStreams) {
  std::vector<std::string> outputs(6);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      threads.emplace_back([&, i] {
        ProcessSpec spec = shell("cat; echo \" $1\"", {std::to_string(i)});
        spec.input = "run";
        outputs[i] = run(spec).output;
      });
    }
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], "run " + std::to_string(i) + "\n");
}

TEST(Process, DetachedStartRunsWithoutWaiting) {
  test::Sandbox sandbox;
  const std::filesystem::path marker = sandbox / "marker";
  EXPECT_FALSE(startDetached("/bin/sh", {"-c", "echo \"$1\" > \"$2\"", "sh", "打开 了", marker.string()}));
  std::string content;
  for (int i = 0; i < 500 && content.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    content = test::Sandbox::read(marker);
  }
  EXPECT_EQ(content, "打开 了\n");

  Error missing = startDetached("/nonexistent/zelt-program", {});
  EXPECT_TRUE(missing);
  EXPECT_EQ(missing.message().rfind("无法启动程序", 0), 0u);
}

}  // namespace
}  // namespace zelt
