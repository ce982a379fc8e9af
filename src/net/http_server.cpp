// The server's life: creation with its TLS context, serve() on a listener, and shutdown.
// The parts it is made of: the accept loop and admission (listener.cpp), the connections
// (connection.cpp) with their request reader (request_reader.cpp), and the handler threads
// (handler_pool.cpp); server_impl.h holds what they share.

#include "net/http_server.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/thread.h"
#include "net/connection.h"
#include "net/fd_limit.h"
#include "net/server_impl.h"

namespace zelt::net {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

void notFound(Response& response) {
  response.status = 404;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body = "404 page not found\n";
}

namespace {

// ECDSA suites first (the phone certificate's key); RSA ones for an RSA identity.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

std::string tlsErrorText(const ErrorCode& ec) {
  std::string text = ec.message();
  if (const unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text = buf.data();
  }
  ERR_clear_error();
  return text;
}

}  // namespace

// ---- Server ---------------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) shutdown(SteadyClock::now());
}

Result<std::unique_ptr<Server>> Server::create(Handler handler, ServerOptions options) {
  if (!handler) return Error("HTTP 服务缺少处理函数");
  options.ioThreads = std::max<std::size_t>(1, options.ioThreads);
  options.maxHandlerThreads = std::max<std::size_t>(1, options.maxHandlerThreads);
  raiseOpenFileLimit();
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
  if (impl->options.tls) {
    ERR_clear_error();
    auto& context = impl->tls.emplace(asio::ssl::context::tls_server);
    ErrorCode ec;
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                        ec);
    SSL_CTX* native = context.native_handle();
    if (!ec && SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
      ec = asio::error::invalid_argument;
    }
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // TLS 1.2 with AEAD suites and forward secrecy only: its CBC suites are open to padding-oracle
    // timing attacks (Lucky Thirteen), and every browser of the last decade has AES-GCM or
    // ChaCha20-Poly1305. TLS 1.3 offers nothing else in the first place.
    if (!ec && SSL_CTX_set_cipher_list(native, kTls12Suites) != 1) ec = asio::error::invalid_argument;
    const auto& identity = impl->options.identity;
    if (!ec) context.use_certificate_chain(asio::buffer(identity.certificatePem), ec);
    if (!ec) context.use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem, ec);
    if (!ec && SSL_CTX_check_private_key(native) != 1) ec = asio::error::invalid_argument;
    if (ec) return Error("无法加载 TLS 证书：" + tlsErrorText(ec));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Error Server::serve(Listener& listener) {
  Impl& d = *impl_;
  std::unique_lock lock(d.stateMutex);
  if (d.serveCalled) return Error("HTTP 服务已在运行");
  d.serveCalled = true;
  if (d.closing.load()) {
    listener.close();
    return Error();
  }
  if (!listener.impl_ || listener.impl_->socket == detail::invalidSocket()) return Error("监听套接字已关闭");

  // The socket is ours from here on, whether or not the acceptor takes it.
  ErrorCode ec;
  const auto native = std::exchange(listener.impl_->socket, detail::invalidSocket());
  d.acceptor.assign(listener.impl_->bound.protocol(), native, ec);
  if (ec) {
    detail::closeListenSocket(native);
    return Error("监听套接字不可用：" + ec.message());
  }

  d.work.emplace(d.io.get_executor());
  asio::post(d.acceptor.get_executor(), [&d] { d.startAccept(); });
  try {
    for (std::size_t i = 0; i < d.options.ioThreads; ++i) d.ioThreads.push_back(startThread([&d] { d.io.run(); }));
  } catch (const std::system_error& e) {
    if (d.ioThreads.empty()) {
      d.work.reset();
      d.acceptor.close(ec);
      return Error(std::string("无法启动 HTTP 服务线程：") + e.what());
    }
  }
  d.ioStarted = true;
  d.serving = true;
  d.stateChanged.wait(lock, [&d] { return d.acceptEnded; });
  d.serving = false;
  d.stateChanged.notify_all();
  return d.closing.load() ? Error() : d.acceptError;
}

Error Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& d = *impl_;
  std::lock_guard once(d.shutdownMutex);
  if (d.shutdownDone) return d.shutdownResult;

  bool ioStarted = false;
  {
    std::unique_lock lock(d.stateMutex);
    d.closing.store(true);
    ioStarted = d.ioStarted;
    if (ioStarted) {
      asio::post(d.acceptor.get_executor(), [&d] {
        ErrorCode ec;
        d.acceptor.close(ec);
        d.acceptRetry.cancel();
      });
      d.stateChanged.wait(lock, [&d] { return d.acceptEnded && !d.serving; });
    }
  }

  Error result;
  if (ioStarted) {
    for (auto& c : d.snapshot()) c->closeIfIdle();
    if (!d.waitForNoConnections(deadline)) {
      if (d.anyBusy()) result = Error("HTTP 服务关闭超时：仍有请求未完成");
      for (auto& c : d.snapshot()) c->forceClose();
      d.pool.dropQueued();
    }
  }
  // Handlers still running finish now; their connections are closed, so their replies go nowhere.
  d.pool.stopAndJoin();
  if (ioStarted) {
    // Every connection is closed; the last operations complete with "aborted" at once.
    const bool drained = d.waitForNoConnections(SteadyClock::now() + std::chrono::seconds(5));
    d.work.reset();
    if (!drained) d.io.stop();
    for (auto& t : d.ioThreads) t.join();
    d.ioThreads.clear();
  }
  d.shutdownDone = true;
  d.shutdownResult = result;
  return result;
}

std::size_t Server::connectionCount() const {
  std::lock_guard lock(impl_->registryMutex);
  return impl_->connections.size();
}

std::size_t Server::handlerThreadCount() const { return impl_->pool.threadCount(); }

}  // namespace zelt::net
