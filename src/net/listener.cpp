// The listening side of a server: Listener, the accept loop and the admission of each new
// connection under the server's caps.
//
// Admission. A server holds at most maxConnections connections, and each peer address at most
// maxWaitingPerPeer connections that wait on that peer (for a TLS handshake, a first request, or
// the rest of a request it has begun; see Connection::waitingSince). Silent sockets, headers
// trickled in and handshakes never finished thus cost one peer its own share and nothing more:
//   - a peer at its share makes room by losing its own connection that has waited longest, or,
//     while even that one is younger than evictionGrace, by losing the new connection at once
//     (so a peer opening connections as fast as it can gets one admitted per grace and share,
//     and on a TLS port makes the server do no more handshakes than that);
//   - at the server's cap, the keep-alive connection idle the longest makes room; without one,
//     the longest-waiting connection of the peer that has the most waiting connections does;
//   - only when every connection is being served is the new one closed unanswered.
// So a second peer always gets in, and a peer flooding the port mostly evicts itself.

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "net/connection.h"
#include "net/fd_limit.h"
#include "net/server_impl.h"

namespace zelt::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using detail::Connection;

namespace {

std::string withPort(const std::string& address, std::uint16_t port) {
  std::string text = address.find(':') != std::string::npos ? "[" + address + "]:" : address + ":";
  std::array<char, 8> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), port);
  text.append(buf.data(), r.ptr);
  return text;
}

// "ip:port" of the peer (IPv6 in brackets, IPv4-mapped IPv6 shown as IPv4), and the ip alone.
std::string endpointText(const tcp::endpoint& endpoint, std::string& ip) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  ip = address.to_string();
  return withPort(ip, endpoint.port());
}

bool temporaryAcceptError(const ErrorCode& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::would_block || ec == asio::error::interrupted ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error;
}

// The waiting connection of `list` that has waited the longest, with the number of waiting
// connections in the list; connections already chosen for eviction count as gone.
struct Oldest {
  std::shared_ptr<Connection> connection;
  std::int64_t since = 0;
  std::size_t waiting = 0;
};

Oldest oldestWaiting(const Server::Impl::ConnectionList& list, std::vector<std::shared_ptr<Connection>>& keep) {
  Oldest oldest;
  for (const auto& weak : list) {
    auto c = weak.lock();
    if (!c) continue;
    const std::int64_t since = c->waitingSince();
    if (since != 0 && !c->evictionClaimed()) {
      ++oldest.waiting;
      if (oldest.since == 0 || since < oldest.since) {
        oldest.since = since;
        oldest.connection = c;
      }
    }
    // Released after the registry mutex: a connection's destructor takes it.
    keep.push_back(std::move(c));
  }
  return oldest;
}

}  // namespace

// ---- Listener -------------------------------------------------------------------------------

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() { close(); }

Result<Listener> Listener::listen(const std::string& address, std::uint16_t port) {
  const std::string shown = withPort(address, port);
  ErrorCode ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return Error("无效的监听地址 " + shown);
  auto impl = std::make_unique<Impl>();
  impl->socket = detail::openListenSocket(tcp::endpoint(ip, port), reuseListenAddress(), impl->bound, ec);
  if (ec) return Error("无法监听 " + shown + "：" + ec.message());
  impl->address = impl->bound.address().to_string();
  impl->port = impl->bound.port();
  return Listener(std::move(impl));
}

const std::string& Listener::address() const noexcept {
  static const std::string empty;
  return impl_ ? impl_->address : empty;
}

std::uint16_t Listener::port() const noexcept { return impl_ ? impl_->port : 0; }

std::string Listener::hostPort() const { return withPort(address(), port()); }

void Listener::close() {
  if (!impl_) return;
  detail::closeListenSocket(std::exchange(impl_->socket, detail::invalidSocket()));
}

// ---- Accept loop ----------------------------------------------------------------------------

void Server::Impl::startAccept() {
  acceptor.async_accept(newExecutor(), [this](const ErrorCode& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void Server::Impl::onAccept(const ErrorCode& ec, tcp::socket socket) {
  if (closing.load() || ec == asio::error::operation_aborted) {
    ErrorCode ignored;
    socket.close(ignored);
    endAccept(Error());
    return;
  }
  if (ec) {
    if (!temporaryAcceptError(ec)) {
      endAccept(Error("接受连接失败：" + ec.message()));
      return;
    }
    // Out of descriptors or similar: wait a little and try again, backing off up to a second.
    acceptBackoff = std::min<std::chrono::milliseconds>(
        std::max<std::chrono::milliseconds>(acceptBackoff * 2, std::chrono::milliseconds(5)),
        std::chrono::milliseconds(1000));
    acceptRetry.expires_after(acceptBackoff);
    acceptRetry.async_wait([this](const ErrorCode&) {
      if (closing.load()) {
        endAccept(Error());
        return;
      }
      startAccept();
    });
    return;
  }
  acceptBackoff = std::chrono::milliseconds(0);
  admit(std::move(socket));
  startAccept();
}

void Server::Impl::endAccept(Error error) {
  std::lock_guard lock(stateMutex);
  acceptEnded = true;
  acceptError = std::move(error);
  stateChanged.notify_all();
}

// ---- Admission ------------------------------------------------------------------------------

void Server::Impl::admit(tcp::socket socket) {
  ErrorCode ec;
  socket.set_option(tcp::no_delay(true), ec);
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {  // the peer is already gone
    socket.close(ec);
    return;
  }
  std::string ip;
  std::string address = endpointText(peer, ip);

  // Admissions run one at a time on the acceptor's executor, so a victim chosen here is chosen
  // once; it is closed on its own strand, unless it has moved on by then.
  std::vector<std::shared_ptr<Connection>> keep;  // references released after the lock
  std::shared_ptr<Connection> ownVictim;          // the peer's own, over its share
  std::int64_t ownSince = 0;
  std::shared_ptr<Connection> roomVictim;         // for room under the server's cap
  std::int64_t roomSince = 0;                     // 0: an idle keep-alive connection
  {
    std::lock_guard lock(registryMutex);
    if (auto it = peers.find(ip); it != peers.end()) {
      Oldest own = oldestWaiting(it->second, keep);
      if (own.connection && own.waiting >= std::max<std::size_t>(1, options.maxWaitingPerPeer)) {
        // Within the grace even its longest-waiting connection is new: the newcomer goes
        // instead, before it costs anything (on a TLS port, a handshake).
        const auto grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.evictionGrace);
        if (std::chrono::steady_clock::now().time_since_epoch().count() - own.since < grace.count()) return;
        ownVictim = std::move(own.connection);
        ownSince = own.since;
        ownVictim->claimEviction();
      }
    }
    const std::size_t cap = std::max<std::size_t>(1, options.maxConnections);
    if (connections.size() >= cap) {
      // Connections already chosen for eviction are on their way out and make no room twice.
      std::size_t staying = 0;
      std::int64_t idleSince = 0;
      for (const auto& weak : connections) {
        auto c = weak.lock();
        if (!c) continue;
        if (!c->evictionClaimed()) {
          ++staying;
          const std::int64_t since = c->idleSince();
          if (since != 0 && (idleSince == 0 || since < idleSince)) {
            idleSince = since;
            roomVictim = c;
          }
        }
        // Released after the registry mutex: a connection's destructor takes it.
        keep.push_back(std::move(c));
      }
      if (staying < cap) {
        roomVictim.reset();
      } else if (!roomVictim) {
        // No idle connection: the longest-waiting one of the peer with the most waiting.
        Oldest busiest;
        for (const auto& entry : peers) {
          Oldest o = oldestWaiting(entry.second, keep);
          if (o.connection && (o.waiting > busiest.waiting || (o.waiting == busiest.waiting && o.since < busiest.since))) {
            busiest = std::move(o);
          }
        }
        roomVictim = std::move(busiest.connection);
        roomSince = busiest.since;
      }
      if (staying >= cap && !roomVictim) {
        // Every connection is being served: no room now. The socket closes as it goes.
        if (ownVictim) ownVictim->releaseEviction();
        return;
      }
      if (roomVictim) roomVictim->claimEviction();
    }
  }

  std::shared_ptr<Connection> connection = detail::makeConnection(*this, std::move(socket), std::move(address), ip);
  {
    std::lock_guard lock(registryMutex);
    connections.push_front(connection);
    connection->registryEntry = connections.begin();
    ConnectionList& own = peers[ip];
    own.push_back(connection);
    connection->peerEntry = std::prev(own.end());
    connection->registered = true;
  }
  if (ownVictim) ownVictim->evictIfWaiting(ownSince);
  if (roomVictim && roomSince == 0) roomVictim->evictIfIdle();
  if (roomVictim && roomSince != 0) roomVictim->evictIfWaiting(roomSince);
  connection->start();
}

void Server::Impl::withdraw(Connection& connection) {
  if (!connection.registered) return;
  std::lock_guard lock(registryMutex);
  connections.erase(connection.registryEntry);
  if (auto it = peers.find(connection.peerIP()); it != peers.end()) {
    it->second.erase(connection.peerEntry);
    if (it->second.empty()) peers.erase(it);
  }
  registryChanged.notify_all();
}

std::vector<std::shared_ptr<Connection>> Server::Impl::snapshot() {
  std::vector<std::shared_ptr<Connection>> all;
  std::lock_guard lock(registryMutex);
  all.reserve(connections.size());
  for (const auto& weak : connections) {
    if (auto c = weak.lock()) all.push_back(std::move(c));
  }
  return all;
}

bool Server::Impl::waitForNoConnections(TimePoint deadline) {
  std::unique_lock lock(registryMutex);
  return registryChanged.wait_until(lock, deadline, [this] { return connections.empty(); });
}

bool Server::Impl::anyBusy() {
  const auto all = snapshot();
  return std::any_of(all.begin(), all.end(), [](const std::shared_ptr<Connection>& c) { return c->busy(); });
}

}  // namespace zelt::net
