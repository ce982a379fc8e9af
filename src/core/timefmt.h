// RFC 3339 time text. JSON replies carry times with the computer's local offset and up to nine
// fractional digits (trailing zeros dropped); some records carry whole seconds only.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace zelt {

// The zero time: the value of a time that is not set (no pairing code, no expiry). It is written
// as "0001-01-01T00:00:00Z" whatever the offset, and that text reads back as kZeroTime. A
// SystemTime cannot reach the year 1, so the earliest representable instant stands for it; no
// clock ever returns that instant.
inline constexpr SystemTime kZeroTime = SystemTime::min();

inline bool isZeroTime(SystemTime t) noexcept { return t == kZeroTime; }

// "2026-10-22T09:05:03.1234Z", "2026-10-22T17:05:03.1234+08:00": up to nine fractional digits,
// trailing zeros and an empty fraction dropped; "Z" for offset 0, otherwise ±hh:mm (seconds of
// the offset are not written). offsetSeconds is east of UTC.
std::string formatRFC3339(SystemTime t, int offsetSeconds);

// The same without the fraction: "2026-10-22T17:05:03+08:00".
std::string formatRFC3339Seconds(SystemTime t, int offsetSeconds);

// The forms above with the computer's local offset at t.
std::string formatRFC3339Local(SystemTime t);
std::string formatRFC3339SecondsLocal(SystemTime t);
// Appends formatRFC3339SecondsLocal(t) to out.
void appendRFC3339SecondsLocal(std::string& out, SystemTime t);

// The local offset at t in seconds east of UTC.
int localOffsetAt(SystemTime t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]Z" or "...±hh:mm" (fraction of 1 to 9 digits). The text
// "0001-01-01T00:00:00Z" reads as kZeroTime; other instants outside the range of SystemTime
// (about 1678 to 2262) are refused.
Result<SystemTime> parseRFC3339(std::string_view text);

}  // namespace zelt
