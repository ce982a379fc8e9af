// Shared by the HTTP server tests: a raw client that writes exactly the bytes it is given, a
// gate for blocking handlers, and a fixture that runs a server on loopback.
#pragma once

#include "net/http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "net/test_certificate.h"
#include "support/latch.h"

namespace zelt::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

inline const test::TestCertificate& certificate() {
  static const test::TestCertificate cert = test::makeSelfSignedCertificate();
  return cert;
}

// ---- A raw test client ----------------------------------------------------------------------

struct Reply {
  int status = 0;
  http::fields headers;
  std::string body;
  std::string header(http::field name) const { return std::string(headers[name]); }
  std::string header(std::string_view name) const { return std::string(headers[name]); }
  bool has(std::string_view name) const { return headers.find(name) != headers.end(); }
};

// A client that writes exactly the bytes it is given and reads replies with a time limit.
// Clients share the test's io_context; only one of them runs it at a time.
class RawClient {
public:
  explicit RawClient(asio::io_context& io, ssl::context* tls = nullptr) : io_(io), socket_(io) {
    if (tls != nullptr) tls_.emplace(socket_, *tls);
  }

  // Connects to 127.0.0.1 from the loopback address `from` (another 127.x.y.z is another peer).
  bool connect(std::uint16_t port, std::string_view from = "127.0.0.1") {
    ErrorCode ec;
    socket_.open(tcp::v4(), ec);
    if (!ec) socket_.bind(tcp::endpoint(asio::ip::make_address(std::string(from)), 0), ec);
    if (!ec) socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
  }

  // Runs the TLS handshake; false when it fails.
  bool handshake() {
    ErrorCode result = asio::error::timed_out;
    run([&](bool& done) {
      tls_->async_handshake(ssl::stream_base::client, [&](const ErrorCode& ec) {
        result = ec;
        done = true;
      });
    }, 5s);
    return !result;
  }

  // Writes every byte; false when the server has closed the connection.
  bool send(std::string_view bytes) {
    ErrorCode ec;
    if (tls_) {
      asio::write(*tls_, asio::buffer(bytes.data(), bytes.size()), ec);
    } else {
      asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    }
    return !ec;
  }

  // Reads one reply; nullopt when the connection ends or nothing complete arrives in time.
  std::optional<Reply> read(std::chrono::milliseconds timeout = 5s, bool headReply = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{1} << 30);
    parser.skip(headReply);
    ErrorCode result = asio::error::timed_out;
    run([&](bool& done) {
      auto handler = [&](const ErrorCode& ec, std::size_t) {
        result = ec;
        done = true;
      };
      if (tls_) {
        http::async_read(*tls_, buffer_, parser, handler);
      } else {
        http::async_read(socket_, buffer_, parser, handler);
      }
    }, timeout);
    if (result) return std::nullopt;
    auto message = parser.release();
    Reply reply;
    reply.status = static_cast<int>(message.result_int());
    reply.body = std::move(message.body());
    reply.headers = std::move(message.base());
    return reply;
  }

  // Waits until the server ends the connection, discarding what arrives; true when it did
  // within the timeout.
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto end = SteadyClock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
      if (left <= 0ms) return false;
      ErrorCode result = asio::error::timed_out;
      std::size_t got = 0;
      run([&](bool& done) {
        socket_.async_read_some(asio::buffer(scratch_), [&](const ErrorCode& ec, std::size_t n) {
          result = ec;
          got = n;
          done = true;
        });
      }, left);
      received_ += got;
      if (result == asio::error::timed_out || result == asio::error::operation_aborted) return false;
      if (result) return true;
    }
  }

  // Raw bytes counted by closedWithin (the TLS case counts encrypted bytes).
  std::size_t receivedWhileWaiting() const { return received_; }
  std::uint16_t localPort() const { return socket_.local_endpoint().port(); }
  SSL* tlsHandle() { return tls_->native_handle(); }
  tcp::socket& socket() { return socket_; }

private:
  // Starts an operation and runs the io_context until it completes or the time is up; a late
  // operation is cancelled and completes with "aborted" before this returns.
  template <class Start>
  void run(Start start, std::chrono::milliseconds timeout) {
    bool done = false;
    io_.restart();
    start(done);
    io_.run_for(timeout);
    if (!done) {
      ErrorCode ec;
      socket_.cancel(ec);
      io_.restart();
      io_.run();
    }
  }

  asio::io_context& io_;
  tcp::socket socket_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  beast::flat_buffer buffer_;
  std::array<char, 64 * 1024> scratch_{};
  std::size_t received_ = 0;
};

inline std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

inline std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Counts handler entries and blocks handlers on a gate the test opens.
class Gate {
public:
  void enterAndWait() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool waitEntered(int count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return entered_ >= count; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// ---- Fixture --------------------------------------------------------------------------------

// Every case runs with one I/O thread (the io_context is the only strand) and with two (each
// connection on a strand of its own).
class HttpServerTest : public ::testing::TestWithParam<std::size_t> {
protected:
  ~HttpServerTest() override { gate_.open(); }

  // Starts a server on 127.0.0.1 with a system-chosen port, serving on a thread of its own.
  // Without a handler, the default one records each request and answers by path:
  //   "/block" waits at the gate, "/throw" throws, "/missing" is notFound, anything else echoes
  //   the body with status 200.
  void start(ServerOptions options = {}, Handler handler = nullptr) {
    if (!handler) handler = [this](const Request& request, Response& response) { defaultHandler(request, response); };
    options.ioThreads = GetParam();
    auto listener = Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    listener_.emplace(std::move(*listener));
    port_ = listener_->port();
    auto server = Server::create(std::move(handler), std::move(options));
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    serveThread_ = std::thread([this, server = server_.get()] { serveResult_ = server->serve(*listener_); });
  }

  void TearDown() override {
    gate_.open();
    if (server_) {
      server_->shutdown(SteadyClock::now() + 2s);
      serveThread_.join();
      EXPECT_FALSE(serveResult_) << serveResult_.message();
      EXPECT_EQ(server_->connectionCount(), 0u);
      EXPECT_EQ(server_->handlerThreadCount(), 0u);
      server_.reset();
    }
  }

  void defaultHandler(const Request& request, Response& response) {
    {
      std::lock_guard lock(seenMutex_);
      seen_.push_back(request);
    }
    if (request.path == "/block") gate_.enterAndWait();
    if (request.path == "/throw") throw std::runtime_error("boom");
    if (request.path == "/missing") {
      notFound(response);
      return;
    }
    response.headers.set("Content-Type", "text/plain");
    response.body = request.body;
  }

  std::vector<Request> seen() {
    std::lock_guard lock(seenMutex_);
    return seen_;
  }

  std::unique_ptr<RawClient> connect(ssl::context* tls = nullptr, std::string_view from = "127.0.0.1") {
    auto client = std::make_unique<RawClient>(io_, tls);
    EXPECT_TRUE(client->connect(port_, from));
    return client;
  }
  std::unique_ptr<RawClient> connectFrom(std::string_view from) { return connect(nullptr, from); }

  // Waits until the server holds `count` connections; false when it does not within 3 s.
  bool waitForConnections(std::size_t count) {
    const auto end = SteadyClock::now() + 3s;
    while (server_->connectionCount() != count) {
      if (SteadyClock::now() >= end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Waits until the server holds at most `count` connections; false when it does not within 3 s.
  bool waitForAtMost(std::size_t count) {
    const auto end = SteadyClock::now() + 3s;
    while (server_->connectionCount() > count) {
      if (SteadyClock::now() >= end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // One request on a new connection.
  std::optional<Reply> fetch(std::string_view request) {
    auto client = connect();
    EXPECT_TRUE(client->send(request));
    return client->read();
  }

  asio::io_context io_;
  std::optional<Listener> listener_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread serveThread_;
  Error serveResult_;
  Gate gate_;
  std::mutex seenMutex_;
  std::vector<Request> seen_;
};

// ---- Options and TLS contexts ---------------------------------------------------------------

inline ServerOptions shortTimeouts() {
  ServerOptions options;
  options.handshakeTimeout = 300ms;
  options.firstByteTimeout = 300ms;
  options.headerTimeout = 300ms;
  options.requestTimeout = 600ms;
  options.idleTimeout = 1000ms;
  options.writeTimeout = 300ms;
  return options;
}

inline ServerOptions tlsOptions() {
  ServerOptions options = shortTimeouts();
  options.idleTimeout = 5s;
  options.tls = true;
  options.identity = {certificate().certificatePem, certificate().privateKeyPem};
  return options;
}

inline ssl::context trustingClient() {
  ssl::context context(ssl::context::tls_client);
  context.add_certificate_authority(asio::buffer(certificate().certificatePem));
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace
}  // namespace zelt::net
