// The crash log: the report line formatting, the checks on the file and its header line, and,
// on Linux, real crashes in death-test children whose reports are then read back from the log.
#include "diagnostics.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/process.h"
#include "core/thread.h"
#include "net/http_server.h"
#include "support/sandbox.h"
#include "zelt/build_info.h"

// The sanitizers bring fault handlers and stack handling of their own; real faults are not
// provoked under them (see the skips below).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELT_TEST_SANITIZED 1
#endif
#endif
#ifndef ZELT_TEST_SANITIZED
#define ZELT_TEST_SANITIZED 0
#endif

namespace zelt {
namespace {

namespace fs = std::filesystem;
using diagnostics_detail::kNotRegular;
using diagnostics_detail::ReportLine;
using test::Sandbox;
using test::SandboxTest;

std::string header() {
  return std::string("ZELT AI ") + build::kVersion + " " + build::kCommit + "\n";
}

// --- Report lines ---------------------------------------------------------------------------

TEST(ReportLine, FormatsTimesAsUtc) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {59, "1970-01-01T00:00:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},  // leap day of a century divisible by 400
      {1792656903, "2026-10-22T08:15:03Z"},
      {4102444799, "2099-12-31T23:59:59Z"},
      {4107585600, "2100-03-01T12:00:00Z"},  // 2100 is no leap year
      {-5, "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    ReportLine line;
    line.utc(c.seconds);
    EXPECT_EQ(line.view(), c.text) << c.seconds;
  }
}

TEST(ReportLine, FormatsNumbers) {
  ReportLine line;
  line.decimal(0).text(" ").decimal(std::numeric_limits<std::uint64_t>::max()).text(" ").decimal(7, 3);
  line.text(" ").signedDecimal(std::numeric_limits<std::int64_t>::min()).text(" ").signedDecimal(42);
  line.text(" ").hex(0).text(" ").hex(0xdeadbeef).text(" ").hex(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(line.view(), "0 18446744073709551615 007 -9223372036854775808 42 0 deadbeef ffffffffffffffff");
}

TEST(ReportLine, CutsOffWhatDoesNotFit) {
  ReportLine line;
  line.text(std::string(ReportLine::kCapacity - 2, 'a')).hex(0x1234).text("tail");
  EXPECT_EQ(line.size(), ReportLine::kCapacity);
  EXPECT_EQ(line.view().substr(ReportLine::kCapacity - 4), "aa12");
}

// --- The file -------------------------------------------------------------------------------

// The tests enable the log in their sandbox; the handlers' handle of it is closed before the
// sandbox is removed.
class CrashLog : public SandboxTest {
protected:
  void TearDown() override { diagnostics_detail::closeCrashLog(); }
};

TEST_F(CrashLog, AppendsTheHeaderLineOnEveryCall) {
  const fs::path log = sandbox.write("state/runtime-crash.log", "an earlier run\n");
  const Error err = enableCrashLog(sandbox / "state");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Sandbox::read(log), "an earlier run\n" + header());
  ASSERT_FALSE(enableCrashLog(sandbox / "state"));
  EXPECT_EQ(Sandbox::read(log), "an earlier run\n" + header() + header());
}

TEST_F(CrashLog, CreatesAMissingLog) {
  fs::create_directory(sandbox / "state");
  const Error err = enableCrashLog(sandbox / "state");
  ASSERT_FALSE(err) << err.message();
  const fs::path log = sandbox / "state/runtime-crash.log";
  EXPECT_EQ(Sandbox::read(log), header());
#ifndef _WIN32
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(CrashLog, FailsWhenTheStateDirectoryIsMissing) {
  const Error err = enableCrashLog(sandbox / "missing");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message(), kNotRegular);
  EXPECT_FALSE(fs::exists(sandbox / "missing"));
}

// Anything at the path that is not a regular file is refused, links even when they lead to a
// regular file; nothing is created or changed, not even the target of a link.
TEST_F(CrashLog, RefusesWhatIsNotARegularFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& log)> plant;
    std::function<void(const fs::path& log)> unchanged;
  };
  const fs::path target = sandbox.write("target.txt", "keep\n");
  std::vector<Case> cases = {
      {"folder", [](const fs::path& log) { fs::create_directory(log); },
       [](const fs::path& log) {
         EXPECT_TRUE(fs::is_directory(fs::symlink_status(log)));
         EXPECT_TRUE(fs::is_empty(log));
       }},
  };
#ifndef _WIN32
  cases.push_back({"link to a regular file", [&](const fs::path& log) { fs::create_symlink(target, log); },
                   [&](const fs::path&) { EXPECT_EQ(Sandbox::read(target), "keep\n"); }});
  cases.push_back({"link to a folder", [&](const fs::path& log) { fs::create_directory_symlink(sandbox.path(), log); },
                   [&](const fs::path&) { EXPECT_FALSE(fs::exists(sandbox / "runtime-crash.log")); }});
  cases.push_back({"dangling link", [&](const fs::path& log) { fs::create_symlink(sandbox / "nowhere.log", log); },
                   [&](const fs::path&) { EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox / "nowhere.log"))); }});
  cases.push_back({"pipe",
                   [](const fs::path& log) {
                     ProcessSpec spec;
                     spec.program = "mkfifo";
                     spec.args = {log.string()};
                     Result<ProcessResult> made = runProcess(Context(), spec);
                     ASSERT_TRUE(made && made->succeeded());
                   },
                   [](const fs::path& log) { EXPECT_EQ(fs::symlink_status(log).type(), fs::file_type::fifo); }});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = sandbox / c.name;
    fs::create_directory(state);
    const fs::path log = state / "runtime-crash.log";
    c.plant(log);
    const Error err = enableCrashLog(state);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "异常日志路径不是普通文件");
    EXPECT_EQ(Error::wrap("无法创建本机异常日志：", err).message(), "无法创建本机异常日志：异常日志路径不是普通文件");
    c.unchanged(log);
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
  }
}

#ifndef _WIN32

// How many of this process's descriptors are open on file.
int descriptorsOn(const fs::path& file) {
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == file) ++count;
  }
  return count;
}

// The handlers keep exactly one descriptor of the log; the one used for the header is closed,
// moving the log to another file closes the descriptor of the first, and closeCrashLog the last.
TEST_F(CrashLog, KeepsOneDescriptorOfTheCurrentLogOnly) {
  fs::create_directory(sandbox / "a");
  fs::create_directory(sandbox / "b");
  ASSERT_FALSE(enableCrashLog(sandbox / "a"));
  EXPECT_EQ(descriptorsOn(sandbox / "a/runtime-crash.log"), 1);
  ASSERT_FALSE(enableCrashLog(sandbox / "b"));
  EXPECT_EQ(descriptorsOn(sandbox / "a/runtime-crash.log"), 0);
  EXPECT_EQ(descriptorsOn(sandbox / "b/runtime-crash.log"), 1);
  diagnostics_detail::closeCrashLog();
  EXPECT_EQ(descriptorsOn(sandbox / "b/runtime-crash.log"), 0);
}

// --- Real crashes (death tests) ------------------------------------------------------------
//
// Each crash happens in a child forked by the death test: the child enables the log in the
// test's sandbox and crashes; the parent checks how the child ended, what it wrote to standard
// error, and what it left in the log.

class Crash : public CrashLog {
protected:
  void SetUp() override {
    CrashLog::SetUp();
    fs::create_directory(state());
  }
  fs::path state() const { return sandbox / "state"; }
  std::string log() const { return Sandbox::read(state() / "runtime-crash.log"); }

  // The log holds the header, then the report line of the signal, then at least a few frames
  // of backtrace_symbols_fd ("binary(symbol+offset)[address]").
  void expectReport(const std::string& reportLine) const {
    const std::string text = log();
    EXPECT_EQ(text.rfind(header(), 0), 0u) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(reportLine))) << text;
    const std::regex frame(R"(\n[^\n]*\[0x[0-9a-f]+\](?=\n))");
    const auto frames = std::distance(std::sregex_iterator(text.begin(), text.end(), frame), std::sregex_iterator());
    EXPECT_GE(frames, 3) << text;
  }
};

void enableOrDie(const fs::path& state) {
  if (Error err = enableCrashLog(state)) {
    std::fprintf(stderr, "enableCrashLog: %s\n", err.message().c_str());
    std::_Exit(100);
  }
}

void writeThroughNull() {
  int* volatile pointer = nullptr;  // volatile: the compiler may not treat the write as unreachable
  *pointer = 1;
}

// In sanitizer builds a real fault is taken over by the sanitizer's own checks (UBSan stops at
// the null store, ASan watches the stack), so only sent signals are tested there.
constexpr const char* kSanitizerSkip = "real faults are handled by the sanitizer runtime in this build";

// Recursion that the compiler cannot turn into a loop, deep enough to exhaust any stack.
int recurse(std::uint64_t depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return frame[0];
  return recurse(depth - 1) + frame[0];
}

TEST_F(Crash, ReportsAFaultOnTheMainThread) {
  if (ZELT_TEST_SANITIZED) GTEST_SKIP() << kSanitizerSkip;
  EXPECT_EXIT(
      {
        enableOrDie(state());
        writeThroughNull();
      },
      ::testing::KilledBySignal(SIGSEGV), R"(fatal signal 11 \(SIGSEGV\) at address 0x0, thread id [0-9]+)");
  expectReport(R"(\nfatal signal 11 \(SIGSEGV\) at address 0x0, thread id [0-9]+, time [0-9-]+T[0-9:]+Z\n)");
}

TEST_F(Crash, ReportsAFaultOnAnotherThread) {
  if (ZELT_TEST_SANITIZED) GTEST_SKIP() << kSanitizerSkip;
  EXPECT_EXIT(
      {
        enableOrDie(state());
        std::thread(writeThroughNull).join();
      },
      ::testing::KilledBySignal(SIGSEGV), R"(fatal signal 11 \(SIGSEGV\) at address 0x0)");
  expectReport(R"(\nfatal signal 11 \(SIGSEGV\) at address 0x0, thread id [0-9]+)");
}

// The handler runs on the alternate stack, so an exhausted stack is still reported.
TEST_F(Crash, ReportsAStackOverflowOnTheMainThread) {
  if (ZELT_TEST_SANITIZED) GTEST_SKIP() << kSanitizerSkip;
  EXPECT_EXIT(
      {
        enableOrDie(state());
        volatile std::uint64_t depth = std::numeric_limits<std::uint64_t>::max();
        std::exit(recurse(depth));
      },
      ::testing::KilledBySignal(SIGSEGV), R"(fatal signal 11 \(SIGSEGV\) at address 0x[0-9a-f]+)");
  expectReport(R"(\nfatal signal 11 \(SIGSEGV\) at address 0x[0-9a-f]+, thread id)");
}

// Every thread the program starts has an alternate stack of its own, so an overflow there is
// reported too: a thread started through the helper, and a handler thread of the HTTP server
// (a plain std::thread would die silently).
TEST_F(Crash, ReportsAStackOverflowOnAThreadItStarted) {
  if (ZELT_TEST_SANITIZED) GTEST_SKIP() << kSanitizerSkip;
  EXPECT_EXIT(
      {
        enableOrDie(state());
        startThread([] {
          volatile std::uint64_t depth = std::numeric_limits<std::uint64_t>::max();
          std::exit(recurse(depth));
        }).join();
      },
      ::testing::KilledBySignal(SIGSEGV), R"(fatal signal 11 \(SIGSEGV\) at address 0x[0-9a-f]+)");
  expectReport(R"(\nfatal signal 11 \(SIGSEGV\) at address 0x[0-9a-f]+, thread id)");
}

TEST_F(Crash, ReportsAStackOverflowInAnHttpHandler) {
  if (ZELT_TEST_SANITIZED) GTEST_SKIP() << kSanitizerSkip;
  EXPECT_EXIT(
      {
        enableOrDie(state());
        auto listener = net::Listener::listen("127.0.0.1", 0);
        if (!listener) std::_Exit(101);
        const std::uint16_t port = listener->port();
        auto server = net::Server::create(
            [](const net::Request&, net::Response&) {
              volatile std::uint64_t depth = std::numeric_limits<std::uint64_t>::max();
              std::exit(recurse(depth));
            },
            net::ServerOptions{});
        if (!server) std::_Exit(102);
        std::thread serving([&] { (void)(*server)->serve(*listener); });
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket client(io);
        boost::system::error_code ec;
        client.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        const std::string request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
        if (!ec) boost::asio::write(client, boost::asio::buffer(request), ec);
        char reply[64];
        if (!ec) client.read_some(boost::asio::buffer(reply), ec);
        std::_Exit(103);  // not reached: the handler's overflow ends the process
      },
      ::testing::KilledBySignal(SIGSEGV), R"(fatal signal 11 \(SIGSEGV\) at address 0x[0-9a-f]+)");
  expectReport(R"(\nfatal signal 11 \(SIGSEGV\) at address 0x[0-9a-f]+, thread id)");
}

// Every handled signal is reported under its name and still ends the process by itself.
TEST_F(Crash, ReportsEachFatalSignalAndEndsByIt) {
  struct Case {
    int signal;
    const char* name;
  };
  const Case cases[] = {{SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"},
                        {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"}, {SIGSEGV, "SIGSEGV"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state() / "runtime-crash.log");
    const std::string line = "fatal signal " + std::to_string(c.signal) + " \\(" + c.name + "\\) sent by process [0-9]+";
    EXPECT_EXIT(
        {
          enableOrDie(state());
          std::raise(c.signal);
        },
        ::testing::KilledBySignal(c.signal), line);
    expectReport("\n" + line + ", thread id [0-9]+");
  }
}

// A second call moves the reports to its own file; the first keeps only its header.
TEST_F(Crash, ReportsGoToTheLogOfTheLatestCall) {
  const fs::path first = sandbox / "first";
  fs::create_directory(first);
  EXPECT_EXIT(
      {
        enableOrDie(first);
        enableOrDie(state());
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), R"(fatal signal 6 \(SIGABRT\))");
  EXPECT_EQ(Sandbox::read(first / "runtime-crash.log"), header());
  expectReport(R"(\nfatal signal 6 \(SIGABRT\) sent by process [0-9]+, thread id [0-9]+)");
}

// An exception that leaves a thread's function calls std::terminate: its text is reported,
// then the abort with the backtrace.
TEST_F(Crash, ReportsAnUncaughtException) {
  EXPECT_EXIT(
      {
        enableOrDie(state());
        std::thread([] { throw std::runtime_error("账号中心无响应 (test)"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), R"(uncaught exception: 账号中心无响应 \(test\), thread id [0-9]+)");
  const std::string text = log();
  EXPECT_NE(text.find("\nuncaught exception: 账号中心无响应 (test), thread id "), std::string::npos) << text;
  expectReport(R"(\nfatal signal 6 \(SIGABRT\) sent by process [0-9]+)");
}

TEST_F(Crash, ReportsTerminateWithoutAnException) {
  EXPECT_EXIT(
      {
        enableOrDie(state());
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT), "terminate called without an active exception");
  EXPECT_NE(log().find("\nterminate called without an active exception"), std::string::npos) << log();
}

#endif  // !_WIN32

}  // namespace
}  // namespace zelt
