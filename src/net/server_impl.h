// The state of one server that its parts share: the accept loop and admission (listener.cpp),
// the connections (connection.cpp), the handler threads (handler_pool.cpp) and serve/shutdown
// (http_server.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/handler_pool.h"
#include "net/http_server.h"
#include "net/listener.h"

namespace zelt::net {

namespace detail {
class Connection;
}  // namespace detail

// The socket belongs to no io_context until a server assigns it to its own (see net/listener.h).
struct Listener::Impl {
  detail::NativeSocket socket = detail::invalidSocket();
  boost::asio::ip::tcp::endpoint bound;
  std::string address;
  std::uint16_t port = 0;
};

struct Server::Impl {
  using TimePoint = std::chrono::steady_clock::time_point;
  using ConnectionList = std::list<std::weak_ptr<detail::Connection>>;

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  // Everything a connection touches is declared before the io_context, so that handlers the
  // io_context still holds when it is destroyed find it alive.
  const Handler handler;
  const ServerOptions options;
  std::optional<boost::asio::ssl::context> tls;
  std::atomic<bool> closing{false};

  // Open connections, for the caps, eviction and shutdown; each is also listed under its peer's
  // address. A connection enrolls itself when admitted and withdraws in its destructor.
  mutable std::mutex registryMutex;
  std::condition_variable registryChanged;
  ConnectionList connections;
  std::unordered_map<std::string, ConnectionList> peers;

  // serve() and shutdown().
  std::mutex stateMutex;
  std::condition_variable stateChanged;
  bool serveCalled = false;
  bool serving = false;
  bool acceptEnded = false;
  bool ioStarted = false;
  Error acceptError;
  std::mutex shutdownMutex;
  bool shutdownDone = false;
  Error shutdownResult;

  boost::asio::io_context io{static_cast<int>(std::max<std::size_t>(1, options.ioThreads))};
  // With one I/O thread the io_context is already a strand; more threads need real strands.
  boost::asio::any_io_executor newExecutor() {
    if (options.ioThreads <= 1) return io.get_executor();
    return boost::asio::make_strand(io);
  }
  // After the io_context (its timer) and before it in destruction (its queued connections).
  detail::HandlerPool pool{io, options.maxHandlerThreads, options.handlerIdleTimeout};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::ip::tcp::acceptor acceptor{newExecutor()};
  boost::asio::steady_timer acceptRetry{acceptor.get_executor()};
  std::chrono::milliseconds acceptBackoff{0};
  std::vector<std::thread> ioThreads;

  // listener.cpp: the accept loop and admission.
  void startAccept();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void endAccept(Error error);
  void admit(boost::asio::ip::tcp::socket socket);
  void withdraw(detail::Connection& connection);

  std::vector<std::shared_ptr<detail::Connection>> snapshot();
  // Waits until no connection is open or the deadline passes; true when none is open.
  bool waitForNoConnections(TimePoint deadline);
  bool anyBusy();
};

}  // namespace zelt::net
