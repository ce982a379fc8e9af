// The HTTP/1.1 server of the console and the phone page (Boost.Beast on Asio).
//
// I/O is asynchronous on a small fixed set of threads, so idle keep-alive connections cost a
// socket and a buffer, not a thread. Each complete request is handed to a handler thread, so
// a handler may block for many seconds (routes hold locks up to 20 s) without stalling any
// other connection. Connections and handler threads are both capped. An optional fast handler
// answers on the I/O thread what can be answered without waiting, which saves the two thread
// hand-offs of a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "net/http_types.h"

namespace zelt::net {

using Handler = std::function<void(const Request&, Response&)>;

// Tried on the I/O thread before a request goes to a handler thread. It must never wait: no
// blocking lock, no file or network I/O, nothing that takes more than a few microseconds. It
// either answers the request and returns true, or declines by returning false before it has
// changed anything, and the request then goes to a handler thread as usual (with a fresh
// Response: whatever the fast handler wrote into it is dropped). An exception counts as an
// answer: the client gets a 500 and the connection closes, as for the handler.
using FastHandler = std::function<bool(const Request&, Response&)>;

// A listening TCP socket, opened before the server that will serve on it.
class Listener {
public:
  // Listens on an IPv4 or IPv6 literal address; port 0 lets the system choose.
  static Result<Listener> listen(const std::string& address, std::uint16_t port);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The bound address text ("127.0.0.1") and the actual port.
  const std::string& address() const noexcept;
  std::uint16_t port() const noexcept;
  // "127.0.0.1:8080" (IPv6 in brackets).
  std::string hostPort() const;
  // Closes the socket unless a server took it; safe to call more than once.
  void close();

  struct Impl;

private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Server;
};

struct TlsIdentity {
  std::string certificatePem;  // one certificate
  std::string privateKeyPem;   // its key (PKCS #8 or traditional PEM)
};

// Connections are admitted under two caps (see listener.cpp): at most maxConnections in all, and
// at most maxWaitingPerPeer per peer address that wait on that peer (for the TLS handshake, the
// first request, or the rest of a request). A peer over its share loses its own connection that
// has waited longest (or, while that one has waited less than evictionGrace, the new connection
// is closed at once); at maxConnections the keep-alive connection idle the longest makes room,
// or else the longest-waiting connection of the peer with the most waiting ones; only when every
// connection is being served is a new one closed at once. Requests that do not fit into the
// handler threads wait in a queue (at most one per connection).
//
// Every request may use at most headerLimit + bodyLimit + a few KiB of chunk framing in all
// (header, chunk sizes and extensions, body, trailers); past that it is refused with 400 (431
// while still in the header) and the connection closes.
struct ServerOptions {
  std::chrono::milliseconds handshakeTimeout{3000};  // TLS handshake of a new connection
  std::chrono::milliseconds firstByteTimeout{2000};  // first byte of the first request
  std::chrono::milliseconds headerTimeout{5000};     // whole header must arrive within this
  std::chrono::milliseconds requestTimeout{15000};   // whole request (header and body)
  std::chrono::milliseconds writeTimeout{30000};     // writing one response
  std::chrono::milliseconds idleTimeout{30000};      // keep-alive wait for the next request
  std::size_t headerLimit = 16384;                   // bytes of the request line and header
  std::size_t bodyLimit = 64 * 1024;                 // longer bodies are cut (bodyTooLarge)
  std::size_t maxConnections = 2048;                 // simultaneous connections (see above)
  std::size_t maxWaitingPerPeer = 16;                // waiting connections per peer address
  std::chrono::milliseconds evictionGrace{0};        // see above
  std::size_t maxHandlerThreads = 64;                // handler threads, started on demand
  std::chrono::milliseconds handlerIdleTimeout{60000};  // an idle handler thread exits after this
  std::size_t ioThreads = 1;
  FastHandler fastHandler;                           // optional, see FastHandler
  bool tls = false;                                  // serve TLS 1.2+ with `identity`
  TlsIdentity identity;
};

class Server {
public:
  // Fails with the TLS library's reason when the identity cannot be loaded.
  static Result<std::unique_ptr<Server>> create(Handler handler, ServerOptions options);
  ~Server();  // shuts down with a deadline of now and joins every thread

  // Serves on the listener until shutdown(); returns no error after a shutdown, the accept
  // error otherwise. Takes ownership of the listener's socket. Call once.
  Error serve(Listener& listener);

  // Stops accepting, closes idle connections, lets in-flight requests finish until the deadline,
  // then closes every connection and waits for the handlers still running to return; blocks
  // until serve() has returned and every thread is joined. Idempotent; never call it from a
  // handler. Returns an error when the deadline passed with requests still running.
  Error shutdown(std::chrono::steady_clock::time_point deadline);

  // Number of open connections (for tests and the benchmark).
  std::size_t connectionCount() const;
  // Number of handler threads alive now (for tests).
  std::size_t handlerThreadCount() const;

  struct Impl;

private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The standard reply for an unknown path: 404, "text/plain; charset=utf-8", "404 page not found\n".
void notFound(Response& response);

}  // namespace zelt::net
