// The executable behind a window or a process handle (Win32). Included only by *_windows.cpp
// files of desktop control.
#pragma once

#include "system/wide_windows.h"

#include <cstdint>
#include <string>

namespace zelt {

// The full path of the process's executable (QueryFullProcessImageNameW, 32768 units), or empty.
std::string processExecutable(HANDLE process);

// The full path of the executable of the window's process, or empty when the window is gone or
// its process cannot be opened for a limited query.
std::string windowExecutable(HWND window);

inline HWND toHwnd(std::uint64_t w) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w)); }
inline std::uint64_t fromHwnd(HWND w) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(w)); }

}  // namespace zelt
