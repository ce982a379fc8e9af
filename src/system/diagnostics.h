// The crash log: "runtime-crash.log" in the state directory, which collects a short report of
// every fatal crash of the process (a fault or an abort on any thread, an exception that nobody
// caught) next to what goes to standard error, so that a user without a console can still send
// us what happened.
//
// Linux: handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGTRAP write the signal, the
// faulting address, the thread and a backtrace, then let the signal end the process as it would
// have (status and core dump unchanged). The thread that enables the log (start-up: the main
// thread) and every thread started through system/thread.h have an alternate signal stack, so that
// even a stack overflow on them is reported.
//
// Windows: an unhandled-exception filter writes the exception code, the address, the thread and
// the return addresses of the stack with module name and offset, then leaves the exception to
// the system's default handling.
//
// On both, an uncaught C++ exception (std::terminate) is reported with its what() text before
// the process aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "system/files.h"

namespace zelt {

inline constexpr std::string_view kCrashLogName = "runtime-crash.log";

// Makes stateDir/runtime-crash.log the crash log: the file must be a regular file (links are
// never followed, not even to a regular file) and is created with mode 0600 when missing; the
// line "ZELT AI <version> <commit>" is appended, then crash reports go to it from now on. The
// handlers are installed by the first call; a later call only moves the reports to its file.
// Error "异常日志路径不是普通文件" for anything else at the path; an open or write failure is
// returned as it is. Start-up wraps the error as "无法创建本机异常日志：" + cause.
Error enableCrashLog(const std::filesystem::path& stateDir);

namespace diagnostics_detail {

inline constexpr std::string_view kNotRegular = "异常日志路径不是普通文件";

// "ZELT AI <version> <commit>\n".
std::string crashLogHeader();

// The first line of an uncaught-exception report for the exception being handled now (call it
// only from a terminate handler or a catch block): "uncaught exception: <what()>", or a text
// saying that the exception is not a std::exception or that there is none.
std::string uncaughtExceptionText();

// One line of a crash report, built in a fixed buffer: no allocation, no locale, no library call,
// so that a signal handler or an unhandled-exception filter (perhaps on an exhausted stack) may
// use it. What does not fit is cut off.
class ReportLine {
public:
  ReportLine& text(std::string_view s) noexcept {
    for (char c : s) put(c);
    return *this;
  }
  // v in decimal, with leading zeros up to minDigits digits.
  ReportLine& decimal(std::uint64_t v, int minDigits = 1) noexcept {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n < minDigits && n < 20) digits[n++] = '0';
    while (n > 0) put(digits[--n]);
    return *this;
  }
  ReportLine& signedDecimal(std::int64_t v) noexcept {
    if (v >= 0) return decimal(static_cast<std::uint64_t>(v));
    put('-');
    return decimal(0 - static_cast<std::uint64_t>(v));
  }
  // v in lower-case hexadecimal without prefix or leading zeros.
  ReportLine& hex(std::uint64_t v) noexcept {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0) put(digits[--n]);
    return *this;
  }
  // A time given in seconds since 1970 as UTC, e.g. 2026-10-22T08:15:03Z (earlier times are
  // written as 1970-01-01T00:00:00Z). Days to civil date after H. Hinnant's algorithm.
  ReportLine& utc(std::int64_t seconds) noexcept {
    if (seconds < 0) seconds = 0;
    const std::int64_t secs = seconds % 86400;
    const std::int64_t z = seconds / 86400 + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const auto u = [](std::int64_t x) { return static_cast<std::uint64_t>(x); };
    decimal(u(year), 4).put('-');
    decimal(u(month), 2).put('-');
    decimal(u(day), 2).put('T');
    decimal(u(secs / 3600), 2).put(':');
    decimal(u(secs / 60 % 60), 2).put(':');
    decimal(u(secs % 60), 2).put('Z');
    return *this;
  }

  const char* data() const noexcept { return buf_; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {buf_, size_}; }

  static constexpr std::size_t kCapacity = 512;

private:
  ReportLine& put(char c) noexcept {
    if (size_ < kCapacity) buf_[size_++] = c;
    return *this;
  }

  char buf_[kCapacity];
  std::size_t size_ = 0;
};

// Per platform: installs the crash handlers (first call only) and makes them write to a handle
// of their own for log, which the caller closes afterwards. Errors are fixed Chinese texts.
Error installCrashHandlers(const File& log);

// Per platform: closes the handlers' handle of the log; reports then go to standard error only
// until the next enableCrashLog. For tests, which remove their folders afterwards (Windows
// cannot remove a file that is held open).
void closeCrashLog();

}  // namespace diagnostics_detail

}  // namespace zelt
