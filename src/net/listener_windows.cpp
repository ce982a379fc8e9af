#include "net/listener.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <boost/asio/error.hpp>

namespace zelt::net::detail {

namespace {

boost::system::error_code lastError() {
  return {::WSAGetLastError(), boost::asio::error::get_system_category()};
}

// Winsock counts its users; this one stays for the life of the process.
bool startWinsock(boost::system::error_code& ec) {
  static const int started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) ec = {started, boost::asio::error::get_system_category()};
  return started == 0;
}

}  // namespace

NativeSocket invalidSocket() noexcept { return INVALID_SOCKET; }

NativeSocket openListenSocket(const boost::asio::ip::tcp::endpoint& at, bool reuseAddress,
                              boost::asio::ip::tcp::endpoint& bound, boost::system::error_code& ec) {
  ec.clear();
  if (!startWinsock(ec)) return invalidSocket();
  // Overlapped, as the completion port that later serves it requires.
  const SOCKET s = ::WSASocketW(at.data()->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    ec = lastError();
    return invalidSocket();
  }
  // Another socket that sets SO_REUSEADDR could bind this port and take its connections;
  // SO_EXCLUSIVEADDRUSE keeps the port ours while this socket is open.
  const BOOL on = TRUE;
  const int option = reuseAddress ? SO_REUSEADDR : SO_EXCLUSIVEADDRUSE;
  bool ok = ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&on), sizeof on) == 0;
  ok = ok && ::bind(s, at.data(), static_cast<int>(at.size())) == 0;
  ok = ok && ::listen(s, SOMAXCONN) == 0;
  if (ok) {
    int length = static_cast<int>(bound.capacity());
    ok = ::getsockname(s, bound.data(), &length) == 0;
    if (ok) bound.resize(static_cast<std::size_t>(length));
  }
  if (!ok) {
    ec = lastError();
    ::closesocket(s);
    return invalidSocket();
  }
  return s;
}

void closeListenSocket(NativeSocket socket) noexcept {
  if (socket != INVALID_SOCKET) ::closesocket(socket);
}

}  // namespace zelt::net::detail
