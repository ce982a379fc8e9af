// Operating-system settings that the HTTP server needs for its sockets.
#pragma once

namespace zelt::net {

// Raises the soft limit of open files to the hard limit, so that the server can hold its
// connection cap (each connection is one descriptor). Does nothing where there is no such limit.
void raiseOpenFileLimit() noexcept;

// Whether a listening socket sets SO_REUSEADDR: on POSIX it only lets a restarted process bind
// a port whose old connections are still in TIME_WAIT; on Windows it would let another socket
// bind the same port, so it stays off there.
bool reuseListenAddress() noexcept;

}  // namespace zelt::net
