// One accepted connection of a server: its reads, deadlines, request hand-off and replies.
//
// A connection is owned by shared_ptr: every pending operation, the handler queue and a running
// handler each hold a reference, so a connection lives exactly as long as someone may still
// touch it. All of a connection's socket, timer and state are used only on its strand (the
// io_context itself when there is one I/O thread); the request and response are handed to a
// handler thread and back through the queue mutex and a post to the strand, and nothing else
// touches them while the handler runs. What the server looks at from other threads (whether
// the connection is idle, busy or waiting on its peer) is kept in atomics.
//
// Deadlines: each connection has one timer and one deadline. Moving the deadline later costs
// nothing (the timer, when it fires early, re-arms itself to the current deadline); only an
// earlier deadline re-arms the timer. At the deadline the socket is closed, which ends every
// pending operation of the connection. A new connection has handshakeTimeout for the TLS
// handshake and then firstByteTimeout for the first byte of its first request; a request has
// headerTimeout for its header and requestTimeout for the whole of it; a kept-alive connection
// waits idleTimeout for the next request.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/http_server.h"

namespace zelt::net::detail {

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(Server::Impl& server, std::string peerAddress, std::string peerIP, bool tls);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection();

  virtual void start() = 0;
  // Closes the connection if it waits for its handshake or first byte, or between requests
  // (shutdown).
  virtual void closeIfIdle() = 0;
  // Closes the connection if it waits between requests (eviction for a new connection).
  virtual void evictIfIdle() = 0;
  // Closes the connection if it is still waiting on its peer since `since` (see waitingSince).
  virtual void evictIfWaiting(std::int64_t since) = 0;
  virtual void forceClose() = 0;

  // Steady-clock nanoseconds since this connection began to wait for its next request after a
  // previous one; zero when it is not such an idle keep-alive connection.
  std::int64_t idleSince() const noexcept { return idleSince_.load(std::memory_order_relaxed); }
  // Steady-clock nanoseconds since the connection began to wait on its peer for something it
  // cannot do without: the TLS handshake, the first request, or the rest of a request it has
  // begun. Zero while it waits for nothing (between requests, or while the server handles or
  // answers a request).
  std::int64_t waitingSince() const noexcept { return waitingSince_.load(std::memory_order_relaxed); }
  // A request is being read, handled or answered.
  bool busy() const noexcept { return busy_.load(std::memory_order_relaxed); }
  // Marks the connection as chosen for eviction; false when another admission already chose it.
  bool claimEviction() noexcept { return !evicting_.exchange(true, std::memory_order_relaxed); }
  void releaseEviction() noexcept { evicting_.store(false, std::memory_order_relaxed); }
  bool evictionClaimed() const noexcept { return evicting_.load(std::memory_order_relaxed); }
  const std::string& peerIP() const noexcept { return peerIP_; }

  // Runs on a handler thread.
  void runHandler();

  // The connection's places in the server's registry (Server::Impl, under its registry mutex).
  std::list<std::weak_ptr<Connection>>::iterator registryEntry;
  std::list<std::weak_ptr<Connection>>::iterator peerEntry;
  bool registered = false;

protected:
  virtual void afterHandler() = 0;

  // Runs the fast handler, if there is one, on the I/O thread; true when it answered (the
  // response is then serialized). A declined request leaves a fresh response for the handler.
  bool runFastHandler();
  void resetResponse();
  void internalError();
  // Writes the status line and header of response_ into head_, deciding closeAfter_.
  void serializeResponse();

  Server::Impl& server_;
  const std::string peerIP_;
  Request request_;
  Response response_;
  std::string head_;
  bool closeAfter_ = false;
  bool http10_ = false;
  bool headRequest_ = false;
  std::atomic<std::int64_t> idleSince_{0};
  std::atomic<std::int64_t> waitingSince_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> evicting_{false};
};

// A plain or, when the server has a TLS context, a TLS connection on an accepted socket.
std::shared_ptr<Connection> makeConnection(Server::Impl& server, boost::asio::ip::tcp::socket socket,
                                           std::string peerAddress, std::string peerIP);

}  // namespace zelt::net::detail
