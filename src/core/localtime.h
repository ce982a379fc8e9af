// The computer's local time zone, the one operating-system call that time formatting needs.
#pragma once

#include <ctime>

namespace zelt {

// Offset of local time from UTC at instant t, in seconds east of UTC (+28800 for UTC+8). 0 when
// the system cannot tell.
int localOffsetSeconds(std::time_t t);

}  // namespace zelt
