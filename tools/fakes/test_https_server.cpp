#include "fakes/test_https_server.h"

#include <stdexcept>

#include "fakes/test_ca.h"

namespace zelt::test {

CannedReply CannedReply::text(int status, std::string body) {
  CannedReply r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

CannedReply CannedReply::json(int status, std::string body) {
  CannedReply r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

CannedReply CannedReply::redirect(int status, std::string location) {
  CannedReply r;
  r.status = status;
  r.headers.set("Location", std::move(location));
  return r;
}

CannedReply CannedReply::filled(int status, std::size_t size, char fill) {
  CannedReply r;
  r.status = status;
  r.headers.set("Content-Type", "application/octet-stream");
  r.body.assign(size, fill);
  return r;
}

TestHttpsServer::TestHttpsServer() : TestHttpsServer(Options{}) {}

TestHttpsServer::TestHttpsServer(Options options) : tls_(options.tls) {
  if (tls_) {
    if (options.identity) {
      identity_ = *options.identity;
      trustPem_ = identity_.certificatePem;
    } else {
      identity_ = TestCa::instance().issue(options.names);
      trustPem_ = TestCa::instance().caPem();
    }
  }

  auto listener = net::Listener::listen("127.0.0.1", options.port);
  if (!listener)
    throw std::runtime_error("test server cannot listen: " + listener.error().message());
  port_ = listener->port();

  net::ServerOptions serverOptions;
  serverOptions.tls = tls_;
  serverOptions.identity = identity_;
  serverOptions.bodyLimit = options.requestBodyLimit;
  serverOptions.maxHandlerThreads = 16;
  auto server = net::Server::create(
      [this](const net::Request& request, net::Response& response) { handle(request, response); },
      serverOptions);
  if (!server) throw std::runtime_error("test server cannot start: " + server.error().message());
  server_ = std::move(*server);

  // The listener moves into the thread, which owns it for as long as serve() runs.
  serving_ = std::thread([this, l = std::move(*listener)]() mutable { (void)server_->serve(l); });
}

TestHttpsServer::~TestHttpsServer() { stop(); }

void TestHttpsServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) (void)server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (serving_.joinable()) serving_.join();
}

void TestHttpsServer::route(std::string method, std::string path, Route handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void TestHttpsServer::reply(std::string method, std::string path, CannedReply canned) {
  replies(std::move(method), std::move(path), std::vector<CannedReply>{std::move(canned)});
}

void TestHttpsServer::replies(std::string method, std::string path, std::vector<CannedReply> list) {
  if (list.empty()) throw std::invalid_argument("replies needs at least one reply");
  struct Turns {
    std::mutex mu;
    std::vector<CannedReply> list;
    std::size_t next = 0;
  };
  auto turns = std::make_shared<Turns>();
  turns->list = std::move(list);
  route(std::move(method), std::move(path),
        [this, turns](const net::Request&, net::Response& response) {
          CannedReply canned;
          {
            std::lock_guard lock(turns->mu);
            canned = turns->list[std::min(turns->next, turns->list.size() - 1)];
            ++turns->next;
          }
          if (canned.delay.count() > 0) pause(canned.delay);
          response.status = canned.status;
          response.headers = canned.headers;
          response.body = canned.body;
        });
}

void TestHttpsServer::handle(const net::Request& request, net::Response& response) {
  Route handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(request);
    auto it = routes_.find({request.method, request.path});
    if (it == routes_.end()) it = routes_.find({"*", request.path});
    if (it != routes_.end()) handler = it->second;
  }
  changed_.notify_all();
  if (!handler) {
    response.status = 404;
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.body = "no route for " + request.method + " " + request.path + "\n";
    return;
  }
  handler(request, response);
}

std::vector<net::Request> TestHttpsServer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<net::Request> TestHttpsServer::calls(std::string_view method,
                                                 std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<net::Request> out;
  for (const auto& call : calls_) {
    if ((method == "*" || call.method == method) && call.path == path) out.push_back(call);
  }
  return out;
}

std::size_t TestHttpsServer::callCount() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

void TestHttpsServer::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

bool TestHttpsServer::waitForCalls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

bool TestHttpsServer::pause(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

std::string TestHttpsServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string TestHttpsServer::url(std::string_view path) const {
  return origin() + std::string(path);
}

}  // namespace zelt::test
