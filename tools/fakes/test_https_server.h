// A loopback HTTPS (or plain HTTP) server for tests, on which the fakes of outside parties are
// built: routes per method and path, canned replies (status, header fields, body, a delay before
// answering), and a record of every call so that a test can assert what its client sent.
//
//   TestHttpsServer server;
//   server.reply("POST", "/api/login", CannedReply::json(200, R"({"token":"t"})"));
//   ... client calls server.url("/api/login"), trusting TestCa::instance().caPem() ...
//   EXPECT_EQ(server.calls("POST", "/api/login").at(0).body, ...);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_server.h"
#include "net/http_types.h"

namespace zelt::test {

struct CannedReply {
  int status = 200;
  net::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before answering (cut short when the server stops)

  static CannedReply text(int status, std::string body);  // text/plain; charset=utf-8
  static CannedReply json(int status, std::string body);  // application/json
  // A redirect to `location` with an empty body.
  static CannedReply redirect(int status, std::string location);
  // A body of `size` copies of `fill` (for body limit tests).
  static CannedReply filled(int status, std::size_t size, char fill = 'x');

  CannedReply&& after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }
  CannedReply&& header(std::string name, std::string value) && {
    headers.add(std::move(name), std::move(value));
    return std::move(*this);
  }
};

class TestHttpsServer {
public:
  struct Options {
    bool tls = true;
    // Names of the certificate issued by TestCa::instance() (IP literals become IP names).
    std::vector<std::string> names{"127.0.0.1", "localhost"};
    // Serve this identity instead (for example one from another TestCa).
    std::optional<net::TlsIdentity> identity;
    std::size_t requestBodyLimit = 32u << 20;
    std::uint16_t port = 0;  // 0: the system picks one
  };

  using Route = std::function<void(const net::Request&, net::Response&)>;

  // Starts listening on 127.0.0.1 at the port of the options. Throws on failure.
  TestHttpsServer();
  explicit TestHttpsServer(Options options);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  // Routes match the method exactly ("*" for any) and the decoded path exactly; a later
  // registration for the same method and path replaces the earlier. Unrouted calls get 404.
  void route(std::string method, std::string path, Route handler);
  // The same reply to every call.
  void reply(std::string method, std::string path, CannedReply reply);
  // The replies in turn, one per call; the last one repeats.
  void replies(std::string method, std::string path, std::vector<CannedReply> replies);

  // Every call received so far, in arrival order (recorded before its route runs).
  std::vector<net::Request> calls() const;
  std::vector<net::Request> calls(std::string_view method, std::string_view path) const;
  std::size_t callCount() const;
  void clearCalls();
  // Waits until at least `count` calls have arrived; false when the time ran out first.
  bool waitForCalls(std::size_t count, std::chrono::milliseconds timeout) const;

  // Waits for `duration` unless the server is stopping; false when cut short. For routes that
  // stall.
  bool pause(std::chrono::milliseconds duration) const;

  // "https://127.0.0.1:<port><path>" (http without TLS).
  std::string url(std::string_view path = "/") const;
  std::string origin() const;
  std::uint16_t port() const noexcept { return port_; }
  // The certificate clients must trust for this server (the issuing CA, or the served certificate
  // itself when an identity was given).
  const std::string& trustPem() const noexcept { return trustPem_; }
  const net::TlsIdentity& identity() const noexcept { return identity_; }

  // Stops serving: pending delays end, open connections close, and later connections to the
  // port are refused. Idempotent; the destructor calls it.
  void stop();

private:
  void handle(const net::Request& request, net::Response& response);

  bool tls_;
  net::TlsIdentity identity_;
  std::string trustPem_;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<net::Request> calls_;
  std::map<std::pair<std::string, std::string>, Route> routes_;

  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

}  // namespace zelt::test
