// The console's busiest route under load: "/api/local/state", the reply the native window polls
// every second, served by the agent's handler through zelt::net::Server.
//
//   state_bench serve [ioThreads] [fast]
//       Serves the console on 127.0.0.1 (a fresh agent on a temporary workspace) and prints
//       "port N" and "cookie zelt_pc_owner=KEY" for wrk (bench/state_bench.sh); ends on SIGINT or
//       SIGTERM, stopping the server before the agent closes. With fast 0 the server has no fast
//       handler, so that every request goes through a handler thread (the default is 1).
//   state_bench idle [connections] [requests]
//       Serves the console and the phone page (TLS, a certificate made by loadCertificate), then
//       times console state requests on one keep-alive connection, first alone and then while
//       `connections` (default 1000) TLS connections sit idle on the phone port between
//       requests. Prints the latency percentiles of both rounds.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "center/cloud.h"
#include "front/agent.h"
#include "phone/certificate.h"
#include "front/serve.h"
#include "app/areas.h"
#include "front/reply.h"
#include "net/fd_limit.h"
#include "net/http_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

std::size_t argument(int argc, char** argv, int index, std::size_t fallback) {
  if (argc <= index) return fallback;
  const std::string_view text(argv[index]);
  std::size_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() ? value : fallback;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// A scratch folder for the workspace and the certificate, removed at the end.
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("zelt-state-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// One server on its own serving thread.
struct Serving {
  zelt::net::Listener listener;
  std::unique_ptr<zelt::net::Server> server;
  std::thread thread;

  Serving(zelt::net::Listener l, zelt::net::Handler handler, zelt::net::ServerOptions options)
      : listener(std::move(l)) {
    auto made = zelt::net::Server::create(std::move(handler), std::move(options));
    if (!made) die(made.error().message());
    server = std::move(*made);
    thread = std::thread([this] { server->serve(listener); });
  }
  void stop() {
    if (!thread.joinable()) return;
    server->shutdown(SteadyClock::now() + std::chrono::seconds(3));
    thread.join();
  }
  ~Serving() { stop(); }
};

// Both servers with the client's timeouts and limits (src/app/run.cpp), and the given fast
// handler.
zelt::net::ServerOptions consoleOptions(std::size_t ioThreads, zelt::net::FastHandler fast) {
  zelt::net::ServerOptions o;
  o.handshakeTimeout = std::chrono::seconds(3);
  o.firstByteTimeout = std::chrono::seconds(2);
  o.bodyLimit = zelt::kMaxBodyBytes;
  o.maxWaitingPerPeer = 128;
  o.headerTimeout = std::chrono::seconds(5);
  o.requestTimeout = std::chrono::seconds(15);
  o.idleTimeout = std::chrono::seconds(30);
  o.writeTimeout = std::chrono::seconds(120);
  o.headerLimit = 16384;
  o.ioThreads = ioThreads;
  o.fastHandler = std::move(fast);
  return o;
}

std::unique_ptr<zelt::Agent> makeAgent(const Scratch& scratch, const zelt::net::Listener& console) {
  auto agent = zelt::newAgent(scratch.path / "workspace");
  if (!agent) die(agent.error().message());
  zelt::registerAreas(**agent);
  (*agent)->localOrigin = "http://" + console.hostPort();
  (*agent)->fingerprint = std::string(64, '0');
  // The account center client, signed out, as the shipped program has it: its member is the
  // costliest of the reply. Signed out, it calls no center.
  std::filesystem::create_directories(scratch.path / "state");
  auto cloud = zelt::newCloudClient(**agent, scratch.path / "state", "https://center.zelt.invalid");
  if (!cloud) die(cloud.error().message());
  (*agent)->cloud = std::move(*cloud);
  return std::move(*agent);
}

int serve(std::size_t ioThreads, bool fast) {
  Scratch scratch;
  auto listener = zelt::net::Listener::listen("127.0.0.1", 0);
  if (!listener) die(listener.error().message());
  std::unique_ptr<zelt::Agent> agent = makeAgent(scratch, *listener);
  const std::uint16_t port = listener->port();
  {
    Serving console(std::move(*listener), zelt::localHandler(*agent),
                    consoleOptions(ioThreads, fast ? zelt::fastHandler(*agent, true) : nullptr));
    std::printf("port %u\ncookie %s=%s\n", static_cast<unsigned>(port), std::string(zelt::kOwnerCookie).c_str(),
                agent->localKey().c_str());
    std::fflush(stdout);
    asio::io_context signals;
    asio::signal_set stop(signals, SIGINT, SIGTERM);
    stop.async_wait([](const boost::system::error_code&, int) {});
    signals.run();
    console.stop();  // servers first, then the agent
  }
  agent->close();
  return 0;
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  return {at(0.50), at(0.99), ms.back()};
}

// Times `requests` state requests on one keep-alive connection.
Percentiles timeConsole(asio::io_context& io, std::uint16_t port, const zelt::Agent& agent, std::size_t requests) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string request = "GET /api/local/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nCookie: " + std::string(zelt::kOwnerCookie) + "=" + agent.localKey() + "\r\n\r\n";
  beast::flat_buffer buffer;
  std::vector<double> ms;
  ms.reserve(requests);
  for (std::size_t i = 0; i < requests; ++i) {
    const auto start = SteadyClock::now();
    asio::write(socket, asio::buffer(request));
    beast::http::response<beast::http::string_body> reply;
    beast::http::read(socket, buffer, reply);
    if (reply.result_int() != 200) die("state request failed: " + std::to_string(reply.result_int()));
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  return percentiles(std::move(ms));
}

int idle(std::size_t connections, std::size_t requests) {
  zelt::net::raiseOpenFileLimit();
  Scratch scratch;
  auto consoleListener = zelt::net::Listener::listen("127.0.0.1", 0);
  auto phoneListener = zelt::net::Listener::listen("127.0.0.1", 0);
  if (!consoleListener || !phoneListener) die("cannot listen");
  std::unique_ptr<zelt::Agent> agent = makeAgent(scratch, *consoleListener);
  auto certificate = zelt::loadCertificate(scratch.path, {"127.0.0.1"});
  if (!certificate) die(certificate.error().message());
  agent->phoneHosts = {phoneListener->hostPort()};
  agent->allowedNetworks = {zelt::Ipv4Prefix{{127, 0, 0, 0}, 8}};
  const std::uint16_t consolePort = consoleListener->port();
  const std::uint16_t phonePort = phoneListener->port();
  zelt::net::ServerOptions phoneOptions = consoleOptions(1, zelt::fastHandler(*agent, false));
  phoneOptions.writeTimeout = std::chrono::seconds(30);
  phoneOptions.maxWaitingPerPeer = 16;
  phoneOptions.evictionGrace = std::chrono::seconds(1);
  phoneOptions.tls = true;
  phoneOptions.identity = certificate->identity;
  std::size_t held = 0;
  Percentiles alone, loaded;
  {
    Serving console(std::move(*consoleListener), zelt::localHandler(*agent),
                    consoleOptions(1, zelt::fastHandler(*agent, true)));
    Serving phone(std::move(*phoneListener), zelt::phoneHandler(*agent), phoneOptions);
    asio::io_context io;
    timeConsole(io, consolePort, *agent, 100);  // warm-up
    alone = timeConsole(io, consolePort, *agent, requests);

    // Each connection makes one request (the phone's pairing status) and then stays open
    // between requests, as a phone's browser keeps it: a connection that never sent a request
    // would be closed after two seconds, and one peer may keep only 16 of those.
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_none);  // loopback measurement only
    std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> streams;
    std::size_t handshakes = 0;
    const tcp::endpoint phoneEndpoint(asio::ip::make_address("127.0.0.1"), phonePort);
    const std::string request =
        "GET /api/pair/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(phonePort) + "\r\n\r\n";
    for (std::size_t i = 0; i < connections; ++i) {
      auto stream = std::make_unique<ssl::stream<tcp::socket>>(io, tls);
      boost::system::error_code ec;
      stream->next_layer().connect(phoneEndpoint, ec);
      if (!ec) stream->handshake(ssl::stream_base::client, ec);
      if (!ec) asio::write(*stream, asio::buffer(request), ec);
      beast::flat_buffer buffer;
      beast::http::response<beast::http::string_body> reply;
      if (!ec) beast::http::read(*stream, buffer, reply, ec);
      if (!ec) ++handshakes;
      streams.push_back(std::move(stream));
    }
    held = phone.server->connectionCount();
    loaded = timeConsole(io, consolePort, *agent, requests);
    if (handshakes != connections) std::fprintf(stderr, "only %zu of %zu connections were answered\n", handshakes, connections);
    phone.stop();
    console.stop();
  }
  agent->close();
  std::printf("console state alone:                        p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", alone.p50,
              alone.p99, alone.max);
  std::printf("console state with %zu idle phone TLS conns: p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", held,
              loaded.p50, loaded.p99, loaded.max);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "serve";
  if (mode == "serve") return serve(argument(argc, argv, 2, 1), argument(argc, argv, 3, 1) != 0);
  if (mode == "idle") return idle(argument(argc, argv, 2, 1000), argument(argc, argv, 3, 2000));
  std::fprintf(stderr, "usage: state_bench serve [ioThreads] [fast] | idle [connections] [requests]\n");
  return 2;
}
