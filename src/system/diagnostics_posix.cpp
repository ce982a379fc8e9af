// Crash reports on Linux: handlers for the fatal signals write a short report to standard error
// and to the crash log, then let the signal end the process with its default action.
//
// Everything the signal handler does is async-signal-safe: it formats into a buffer on its own
// stack, reads the log descriptor from a lock-free atomic and uses write(), backtrace() and
// backtrace_symbols_fd(). backtrace() is not listed as safe because its first call loads libgcc
// (which allocates); it is called once while installing, so that a crash never does that.
#include "system/diagnostics.h"

#include "system/thread.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace zelt {
namespace {

using diagnostics_detail::ReportLine;

// The crash log's own descriptor (O_APPEND, close-on-exec), -1 before the first enableCrashLog.
std::atomic<int> logFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex installMutex;
bool installed = false;  // guarded by installMutex

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};

constexpr int kMaxFrames = 64;

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "?";
  }
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing more can be done about a failing write here
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Standard error and the crash log.
void writeReport(const char* data, std::size_t size) {
  writeAll(STDERR_FILENO, data, size);
  const int fd = logFd.load(std::memory_order_acquire);
  if (fd >= 0) writeAll(fd, data, size);
}

std::uint64_t threadId() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

std::int64_t nowSeconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

extern "C" void onFatalSignal(int sig, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  ReportLine line;
  line.text("fatal signal ").decimal(static_cast<std::uint64_t>(sig)).text(" (").text(signalName(sig)).text(")");
  // A positive code means the kernel raised it for a fault, and si_addr is the faulting address;
  // otherwise a process sent it (abort(), kill, raise) and the sender is what is known.
  if (info != nullptr && info->si_code > 0) {
    line.text(" at address 0x").hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  } else if (info != nullptr) {
    line.text(" sent by process ").signedDecimal(info->si_pid);
  }
  line.text(", thread id ").decimal(threadId()).text(", time ").utc(nowSeconds()).text("\n");
  writeReport(line.data(), line.size());

  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  const int fd = logFd.load(std::memory_order_acquire);
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);

  errno = savedErrno;
  // SA_RESETHAND has put back the default action. A signal that was sent is blocked while this
  // handler runs and is delivered again when it returns; a fault happens again when the faulting
  // instruction is retried. Either way the process ends as it would have without the report.
  ::raise(sig);
}

// Ordinary code: terminate handlers run outside signal context.
[[noreturn]] void onTerminate() {
  std::string text;
  try {
    text = diagnostics_detail::uncaughtExceptionText();
    text += ", thread id " + std::to_string(threadId()) + "\n";
  } catch (...) {
    text = "uncaught exception (its description could not be built)\n";
  }
  writeReport(text.data(), text.size());
  // SIGABRT's handler adds the signal line and the backtrace.
  std::abort();
}

Error installHandlers() {
  // Loads libgcc's unwinder now rather than inside the first crash.
  void* warmUp[2];
  (void)::backtrace(warmUp, 2);

  // The handler must run even when a stack overflow left the faulting thread no room; threads
  // started through system/thread.h get their own alternate stack, this one gets it here.
  if (Error err = prepareCurrentThread()) return err;

  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  // A second fatal signal during the report waits (or, for a fault, ends the process at once)
  // instead of starting a nested report.
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kFatalSignals) {
    if (::sigaction(sig, &action, nullptr) != 0) return Error("无法安装异常处理程序");
  }
  std::set_terminate(onTerminate);
  return {};
}

}  // namespace

namespace diagnostics_detail {

Error installCrashHandlers(const File& log) {
  // A descriptor of its own with the same open file description (O_APPEND included), never
  // one of 0..2, and not inherited by child processes.
  const int fd = ::fcntl(static_cast<int>(log.nativeHandle()), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Error("无法安装异常处理程序：无法复制异常日志句柄");
  std::lock_guard lock(installMutex);
  if (!installed) {
    if (Error err = installHandlers()) {
      ::close(fd);
      return err;
    }
    installed = true;
  }
  // A report being written at this moment may still go to the old file or lose its last lines;
  // enabling the log again is a start-up step, not something done while crashing.
  const int old = logFd.exchange(fd, std::memory_order_acq_rel);
  if (old >= 0) ::close(old);
  return {};
}

void closeCrashLog() {
  std::lock_guard lock(installMutex);
  const int old = logFd.exchange(-1, std::memory_order_acq_rel);
  if (old >= 0) ::close(old);
}

}  // namespace diagnostics_detail

}  // namespace zelt
