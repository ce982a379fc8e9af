// Stack guarantees: after a stack overflow the unhandled-exception filter runs on what is left
// of the thread's stack, by default a few KiB, too little to format and write a report. Each
// thread asks for 64 KiB to be kept back for that case.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "core/thread.h"

namespace zelt {

namespace {

constexpr ULONG kStackGuarantee = 64 * 1024;

bool guaranteeStack() {
  ULONG guarantee = kStackGuarantee;
  return SetThreadStackGuarantee(&guarantee) != 0;
}

}  // namespace

namespace thread_detail {

// The guarantee ends with the thread; nothing to undo.
ThreadSetup::ThreadSetup() noexcept { (void)guaranteeStack(); }
ThreadSetup::~ThreadSetup() = default;

}  // namespace thread_detail

Error prepareCurrentThread() {
  if (!guaranteeStack()) return Error("无法安装异常处理程序：无法设置线程栈保留空间");
  return {};
}

}  // namespace zelt
