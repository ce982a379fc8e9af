// The computer's local time zone, the one operating-system call that time formatting needs.
#pragma once

#include <cstdint>
#include <ctime>

namespace zelt {

// Offset of local time from UTC at instant t, in seconds east of UTC (+28800 for UTC+8). 0 when
// the system cannot tell.
int localOffsetSeconds(std::time_t t);

// The same with the zone read afresh from the system first (POSIX: the TZ variable and the zone
// file again; Windows: the system's zone settings as they are now), for code that must follow a
// zone the user changes while the program runs. 0 when the system cannot tell.
int currentLocalOffsetSeconds(std::int64_t t);

}  // namespace zelt
