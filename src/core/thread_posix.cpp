// Alternate signal stacks: a fatal signal handler installed with SA_ONSTACK runs on the stack
// of the thread that faulted unless that thread has an alternate stack, and after a stack
// overflow there is no room left on its own. Each thread gets one of 64 KiB (backtrace() and
// the report's formatting need a few KiB; the rest is margin for sanitizer builds), with a
// guard page below it that turns an overflow of the handler itself into a plain fault.
#include "core/thread.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <new>

namespace zelt {

namespace {

constexpr std::size_t kAltStackSize = 64 * 1024;

struct AltStack {
  void* mapping = nullptr;
  std::size_t mapped = 0;
  stack_t previous{};
};

enum class Installed { ok, alreadyThere, noMemory, refused };

// Gives the calling thread an alternate signal stack unless it has a big enough one already (a
// sanitizer runtime may have set one up, and then owns it).
Installed installAltStack(AltStack& out) {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return Installed::refused;
  if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kAltStackSize) return Installed::alreadyThere;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const std::size_t page = pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096;
  std::size_t size = kAltStackSize;
#ifdef _SC_SIGSTKSZ
  if (const long minimum = ::sysconf(_SC_SIGSTKSZ); minimum > 0) {
    size = std::max(size, static_cast<std::size_t>(minimum));
  }
#endif
  size = (size + page - 1) / page * page;
  void* mem = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return Installed::noMemory;
  (void)::mprotect(mem, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(mem) + page;
  ss.ss_size = size;
  ss.ss_flags = 0;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, size + page);
    return Installed::refused;
  }
  out.mapping = mem;
  out.mapped = size + page;
  out.previous = current;
  return Installed::ok;
}

}  // namespace

namespace thread_detail {

ThreadSetup::ThreadSetup() noexcept {
  auto* stack = new (std::nothrow) AltStack;
  if (stack == nullptr) return;
  if (installAltStack(*stack) != Installed::ok) {
    delete stack;
    return;
  }
  state_ = stack;
}

ThreadSetup::~ThreadSetup() {
  auto* stack = static_cast<AltStack*>(state_);
  if (stack == nullptr) return;
  // The previous stack comes back (a sanitizer runtime frees its own when the thread ends); a
  // thread that had none is left with none before the memory goes.
  stack_t restore = stack->previous;
  if ((restore.ss_flags & SS_DISABLE) != 0) {
    restore = stack_t{};
    restore.ss_flags = SS_DISABLE;
  }
  if (::sigaltstack(&restore, nullptr) == 0) ::munmap(stack->mapping, stack->mapped);
  delete stack;
}

}  // namespace thread_detail

Error prepareCurrentThread() {
  // Kept until the process ends: the thread may use it at any time.
  AltStack stack;
  switch (installAltStack(stack)) {
    case Installed::ok:
    case Installed::alreadyThere:
      return {};
    case Installed::noMemory:
      return Error("无法安装异常处理程序：无法分配信号栈");
    case Installed::refused:
      break;
  }
  return Error("无法安装异常处理程序：无法设置信号栈");
}

}  // namespace zelt
