#include "net/listener.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

namespace zelt::net::detail {

namespace {

boost::system::error_code lastError() {
  return {errno, boost::asio::error::get_system_category()};
}

}  // namespace

NativeSocket invalidSocket() noexcept { return -1; }

NativeSocket openListenSocket(const boost::asio::ip::tcp::endpoint& at, bool reuseAddress,
                              boost::asio::ip::tcp::endpoint& bound, boost::system::error_code& ec) {
  ec.clear();
  const int fd = ::socket(at.data()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec = lastError();
    return invalidSocket();
  }
  const int on = 1;
  bool ok = !reuseAddress || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  ok = ok && ::bind(fd, at.data(), static_cast<socklen_t>(at.size())) == 0;
  ok = ok && ::listen(fd, SOMAXCONN) == 0;
  if (ok) {
    auto length = static_cast<socklen_t>(bound.capacity());
    ok = ::getsockname(fd, bound.data(), &length) == 0;
    if (ok) bound.resize(length);
  }
  if (!ok) {
    ec = lastError();
    ::close(fd);
    return invalidSocket();
  }
  return fd;
}

void closeListenSocket(NativeSocket socket) noexcept {
  if (socket >= 0) ::close(socket);
}

}  // namespace zelt::net::detail
