// The HTTP server under load: one route, "/ping", answered through zelt::net::Server with its
// handler threads, or with fast 1 by the same function as the fast handler on the I/O thread.
// Prints "port N" once listening; ends on SIGINT or SIGTERM.
//   http_trivial_server [port] [ioThreads] [fast]
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "net/http_server.h"

namespace {

std::size_t argument(int argc, char** argv, int index, std::size_t fallback) {
  if (argc <= index) return fallback;
  const std::string_view text(argv[index]);
  std::size_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelt::net;
  auto listener = Listener::listen("127.0.0.1", static_cast<std::uint16_t>(argument(argc, argv, 1, 0)));
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  const auto ping = [](const Request& request, Response& response) {
    if (request.path != "/ping") {
      notFound(response);
      return;
    }
    response.headers.set("Content-Type", "text/plain");
    response.body = "pong\n";
  };
  ServerOptions options;
  options.ioThreads = argument(argc, argv, 2, 1);
  if (argument(argc, argv, 3, 0) != 0) {
    options.fastHandler = [ping](const Request& request, Response& response) {
      ping(request, response);
      return true;
    };
  }
  auto server = Server::create(ping, options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(listener->port()));
  std::fflush(stdout);

  boost::asio::io_context signals;
  boost::asio::signal_set stop(signals, SIGINT, SIGTERM);
  stop.async_wait([&](const boost::system::error_code&, int) {
    (*server)->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  });
  std::thread waiter([&] { signals.run(); });
  const zelt::Error result = (*server)->serve(*listener);
  signals.stop();
  waiter.join();
  if (result) {
    std::fprintf(stderr, "%s\n", result.message().c_str());
    return 1;
  }
  return 0;
}
