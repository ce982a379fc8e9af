// Crash reports on Windows: an unhandled-exception filter writes the exception, the thread and
// the return addresses of the stack (module and offset) to standard error and to the crash log,
// then lets the exception go on to the system's default handling, which ends the process with
// the exception code (and Windows Error Reporting, where enabled, sees it as before).
//
// The filter may run on a thread whose stack has just overflowed, so it formats into small fixed
// buffers and calls only kernel32 functions that do not allocate from the C++ heap. The thread
// that enables the log and every thread started through system/thread.h have a larger stack
// guarantee for that case.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "system/diagnostics.h"

#include "system/thread.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace zelt {
namespace {

using diagnostics_detail::ReportLine;

// The crash log's own handle (FILE_APPEND_DATA), null before the first enableCrashLog.
std::atomic<HANDLE> logHandle{nullptr};

std::mutex installMutex;
bool installed = false;  // guarded by installMutex
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

constexpr ULONG kMaxFrames = 62;  // CaptureStackBackTrace's limit before Windows Server 2003

void writeHandle(HANDLE h, const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

// Standard error and the crash log.
void writeReport(std::string_view text) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) writeHandle(err, text.data(), text.size());
  const HANDLE log = logHandle.load(std::memory_order_acquire);
  if (log != nullptr) writeHandle(log, text.data(), text.size());
}

std::int64_t nowSeconds() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100-nanosecond ticks since 1601-01-01.
  return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

const char* exceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_INT_OVERFLOW: return "integer overflow";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "floating-point division by zero";
    case EXCEPTION_FLT_INVALID_OPERATION: return "floating-point invalid operation";
    case EXCEPTION_FLT_OVERFLOW: return "floating-point overflow";
    case EXCEPTION_FLT_UNDERFLOW: return "floating-point underflow";
    case EXCEPTION_FLT_INEXACT_RESULT: return "floating-point inexact result";
    case EXCEPTION_FLT_DENORMAL_OPERAND: return "floating-point denormal operand";
    case EXCEPTION_FLT_STACK_CHECK: return "floating-point stack check";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "datatype misalignment";
    case EXCEPTION_BREAKPOINT: return "breakpoint";
    case EXCEPTION_SINGLE_STEP: return "single step";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "noncontinuable exception";
    case EXCEPTION_INVALID_DISPOSITION: return "invalid disposition";
    case EXCEPTION_GUARD_PAGE: return "guard page";
    case EXCEPTION_INVALID_HANDLE: return "invalid handle";
    default: return "exception";
  }
}

// One line per return address of the calling thread's stack: "  #3 0x7ff6... zelt-desktop.exe+0x1a2b".
void writeStack() {
  void* frames[kMaxFrames];
  const USHORT count = CaptureStackBackTrace(0, kMaxFrames, frames, nullptr);
  for (USHORT i = 0; i < count; ++i) {
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    // The walk may run on past the thread's first frame into what is not a stack any more.
    if (address == 0) break;
    ReportLine line;
    line.text("  #").decimal(i).text(" 0x").hex(address);
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &module) &&
        module != nullptr && reinterpret_cast<std::uintptr_t>(module) <= address) {
      wchar_t wide[MAX_PATH];
      const DWORD n = GetModuleFileNameW(module, wide, MAX_PATH);
      DWORD base = 0;
      for (DWORD k = 0; k < n; ++k) {
        if (wide[k] == L'\\' || wide[k] == L'/') base = k + 1;
      }
      char name[MAX_PATH * 3];
      const int m = n > base ? WideCharToMultiByte(CP_UTF8, 0, wide + base, static_cast<int>(n - base), name,
                                                   static_cast<int>(sizeof name), nullptr, nullptr)
                             : 0;
      line.text(" ");
      line.text(m > 0 ? std::string_view(name, static_cast<std::size_t>(m)) : std::string_view("?"));
      line.text("+0x").hex(address - reinterpret_cast<std::uintptr_t>(module));
    }
    line.text("\n");
    writeReport(line.view());
  }
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info != nullptr ? info->ExceptionRecord : nullptr;
  const DWORD code = record != nullptr ? record->ExceptionCode : 0;
  ReportLine line;
  line.text("fatal exception 0x").hex(code).text(" (").text(exceptionName(code)).text(")");
  if (record != nullptr) {
    line.text(" at address 0x").hex(reinterpret_cast<std::uintptr_t>(record->ExceptionAddress));
    // For an access violation the first parameter says what was attempted and the second where.
    if ((code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR) && record->NumberParameters >= 2) {
      const ULONG_PTR kind = record->ExceptionInformation[0];
      line.text(kind == 0 ? ", reading 0x" : kind == 1 ? ", writing 0x" : ", executing 0x");
      line.hex(record->ExceptionInformation[1]);
    }
  }
  line.text(", thread id ").decimal(GetCurrentThreadId()).text(", time ").utc(nowSeconds()).text("\n");
  writeReport(line.view());
  // The stack of this filter runs through the system's exception dispatcher into the frames of
  // the code that faulted.
  writeStack();
  if (previousFilter != nullptr) return previousFilter(info);
  return EXCEPTION_CONTINUE_SEARCH;
}

[[noreturn]] void onTerminate() {
  std::string text;
  try {
    text = diagnostics_detail::uncaughtExceptionText();
    text += ", thread id " + std::to_string(GetCurrentThreadId()) + "\n";
  } catch (...) {
    text = "uncaught exception (its description could not be built)\n";
  }
  writeReport(text);
  // abort() does not pass through the unhandled-exception filter: the stack is written here.
  writeStack();
  std::abort();
}

}  // namespace

namespace diagnostics_detail {

Error installCrashHandlers(const File& log) {
  HANDLE own = nullptr;
  const HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, reinterpret_cast<HANDLE>(log.nativeHandle()), self, &own, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return Error("无法安装异常处理程序：无法复制异常日志句柄");
  }
  std::lock_guard lock(installMutex);
  if (!installed) {
    // Room for the filter when this thread's stack overflows (threads started through
    // system/thread.h get theirs as they start); without it reports of overflows may be lost.
    (void)prepareCurrentThread();
    previousFilter = SetUnhandledExceptionFilter(onUnhandledException);
    std::set_terminate(onTerminate);
    installed = true;
  }
  // A report being written at this moment may still go to the old file; enabling the log again
  // is a start-up step, not something done while crashing.
  const HANDLE old = logHandle.exchange(own, std::memory_order_acq_rel);
  if (old != nullptr) CloseHandle(old);
  return {};
}

void closeCrashLog() {
  std::lock_guard lock(installMutex);
  const HANDLE old = logHandle.exchange(nullptr, std::memory_order_acq_rel);
  if (old != nullptr) CloseHandle(old);
}

}  // namespace diagnostics_detail

}  // namespace zelt
