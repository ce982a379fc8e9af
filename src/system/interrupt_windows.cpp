// Interrupts on Windows: a console control handler. The system calls it on a new thread of its
// own for every Ctrl+C, Ctrl+Break and console close, so the subscribers are called right
// there. Removing the handler when the last subscription ends restores the previous behaviour.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "system/interrupt.h"
#include "system/interrupt_hub.h"
#include "system/thread.h"

#include <string>
#include <thread>

namespace zelt {
namespace {

using interrupt_detail::InterruptHub;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      InterruptHub::instance().dispatch();
      return TRUE;
    case CTRL_CLOSE_EVENT:
      InterruptHub::instance().dispatch();
      // Returning would let the system end the process at once; holding this thread gives the
      // subscribers the few seconds the system allows for an orderly shutdown, which ends
      // the process when it is done.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;  // log-off and shutdown: the default handling
  }
}

class ConsoleSource final : public interrupt_detail::InterruptSource {
public:
  Error install() override {
    if (!SetConsoleCtrlHandler(&onConsoleEvent, TRUE)) {
      return Error("无法订阅中断信号：系统错误 " + std::to_string(GetLastError()));
    }
    return Error();
  }
  void uninstall() noexcept override { SetConsoleCtrlHandler(&onConsoleEvent, FALSE); }
};

}  // namespace

namespace interrupt_detail {

InterruptSource& platformSource() {
  // Never destroyed: the system may still call the handler while the process exits.
  static ConsoleSource* source = new ConsoleSource();
  return *source;
}

}  // namespace interrupt_detail

// GenerateConsoleCtrlEvent would reach every process of the console (the test runner too), so
// the handler is called the way the system calls it: on a thread of its own.
void raiseInterruptForTest() {
  startThread([] { onConsoleEvent(CTRL_C_EVENT); }).join();
}

}  // namespace zelt
