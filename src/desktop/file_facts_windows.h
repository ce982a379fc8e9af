// A file's facts as the application list records them and the launch helper checks them again
// (Win32): what the entry itself is, its size and its last-write time, with links never
// followed. Both sides read them through this one function, so that a shortcut that has not
// changed compares equal to the 100 ns. Included only by *_windows.cpp files of desktop control.
#pragma once

#include "system/wide_windows.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ratio>
#include <string>

#include "core/clock.h"

namespace zelt {

struct WindowsFileFacts {
  DWORD attributes = 0;
  bool regular = false;  // not a directory, not a reparse point (link or junction), not a device
  std::int64_t size = 0;
  SystemTime modified{};
};

// A FILETIME (100 ns ticks since 1601-01-01 UTC) as a time point; none for a time that the
// clock cannot hold (before 1677 or after 2262: the clock counts nanoseconds in 64 bits).
inline std::optional<SystemTime> fileTimePoint(const FILETIME& time) {
  constexpr std::int64_t kUnixEpoch = 116444736000000000LL;
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  const std::uint64_t raw = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  const std::int64_t ticks = static_cast<std::int64_t>(raw) - kUnixEpoch;
  // The clock must hold every tick exactly; a tick is a whole number of its units.
  using PerTick = std::ratio_divide<Ticks::period, SystemTime::duration::period>;
  static_assert(PerTick::den == 1, "the system clock is coarser than 100 ns");
  constexpr std::int64_t kPerTick = PerTick::num;
  if (ticks > std::numeric_limits<std::int64_t>::max() / kPerTick ||
      ticks < std::numeric_limits<std::int64_t>::min() / kPerTick) {
    return std::nullopt;
  }
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(Ticks(ticks)));
}

// The facts of the entry at a UTF-8 path (GetFileAttributesExW: a link's own facts); none when
// they cannot be read.
inline std::optional<WindowsFileFacts> windowsFileFacts(const std::string& path) {
  const std::optional<std::wstring> wide = win::widen(path);
  if (!wide || wide->empty()) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  const std::optional<SystemTime> modified = fileTimePoint(data.ftLastWriteTime);
  if (!modified) return std::nullopt;
  WindowsFileFacts facts;
  facts.attributes = data.dwFileAttributes;
  facts.regular =
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
  facts.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  facts.modified = *modified;
  return facts;
}

}  // namespace zelt
