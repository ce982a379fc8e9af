// Per-monitor DPI awareness for the process (Win32). Included only by *_windows.cpp files of
// desktop control.
#pragma once

#include "system/wide_windows.h"

#include <cstdint>
#include <cstring>

namespace zelt {

// Makes the process per-monitor DPI aware (version 2), so that every rectangle the system gives
// is in physical pixels. Looked up by name: older systems lack the call, and then nothing is
// done. The result is ignored: Wine 8 refuses the context, and a process made aware already
// keeps its setting.
inline void makeProcessPerMonitorAware() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return;
  using SetContext = BOOL(WINAPI*)(HANDLE);
  FARPROC found = GetProcAddress(user32, "SetProcessDpiAwarenessContext");
  if (found == nullptr) return;
  SetContext set;
  static_assert(sizeof set == sizeof found);
  std::memcpy(&set, &found, sizeof set);
  set(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-4)));  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
}

}  // namespace zelt
