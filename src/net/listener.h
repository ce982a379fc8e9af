// The listening socket under Listener, made with the operating system's own calls.
//
// Asio ties a socket to its io_context as it opens it, and on Windows a socket joins an I/O
// completion port for good: a socket opened by one io_context can never be served by another
// (handing it over needs FileReplaceCompletionInformation, which is missing before Windows 8.1
// and under Wine). So the socket is opened, bound and listening here, tied to no io_context,
// and the server that serves on it is the first and only one to assign it to an acceptor.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace zelt::net::detail {

using NativeSocket = boost::asio::ip::tcp::acceptor::native_handle_type;

// The value that names no socket.
NativeSocket invalidSocket() noexcept;

// Opens a TCP socket of `at`'s family (not inherited by child processes), sets SO_REUSEADDR
// when `reuseAddress`, binds it to `at`, listens with the system's largest backlog and stores
// the bound address, with the port the system chose, in `bound`. On failure sets `ec`, closes
// what it opened and returns invalidSocket().
NativeSocket openListenSocket(const boost::asio::ip::tcp::endpoint& at, bool reuseAddress,
                              boost::asio::ip::tcp::endpoint& bound, boost::system::error_code& ec);

// Closes a socket that no acceptor has taken; does nothing for invalidSocket().
void closeListenSocket(NativeSocket socket) noexcept;

}  // namespace zelt::net::detail
