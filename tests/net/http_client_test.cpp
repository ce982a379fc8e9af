#include "net/http_client.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "support/fake_clock.h"
#include "fakes/test_ca.h"
#include "fakes/test_https_server.h"

namespace zelt::net {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::TestCa;
using test::TestHttpsServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A reply that no test waits for in full: a call that still gets it has ignored its limit.
constexpr auto kLongDelay = 5s;

ClientOptions trustingTestCa() {
  ClientOptions options;
  options.extraCaPem = TestCa::instance().caPem();
  return options;
}

ClientRequest get(std::string url) {
  ClientRequest request;
  request.url = std::move(url);
  return request;
}

// One call, expected to fail; returns why.
ClientError failure(const HttpClient& client, const ClientRequest& request,
                    const Context& context = Context()) {
  ClientError error;
  auto reply = client.send(request, context, &error);
  EXPECT_FALSE(reply) << "unexpected reply " << (reply ? reply->status : 0);
  return error;
}

class HttpClientTest : public ::testing::Test {
protected:
  TestHttpsServer server;
  HttpClient client{trustingTestCa()};

  ClientReply mustSend(const ClientRequest& request, const HttpClient* with = nullptr) {
    ClientError error;
    auto reply = (with ? *with : client).send(request, Context(), &error);
    if (!reply) {
      ADD_FAILURE() << request.url << ": " << static_cast<int>(error.kind) << " " << error.detail;
      return {};
    }
    return *reply;
  }
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsTheReply) {
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string path, rawQuery;
  };
  const Case cases[] = {
      {"GET", "/api/items?id=1&q=a%20b", "", {{"X-Trace", "7"}}, "/api/items", "id=1&q=a%20b"},
      {"POST",
       "/api/ai/desktop/native/poll",
       R"({"since":3})",
       {{"Content-Type", "application/json"},
        {"Origin", "https://center.test"},
        {"Authorization", "Bearer tok"}},
       "/api/ai/desktop/native/poll",
       ""},
      {"POST", "/empty", "", {}, "/empty", ""},
      {"PUT",
       "/upload",
       std::string(300000, 'z'),
       {{"Content-Type", "application/octet-stream"}},
       "/upload",
       ""},
      {"DELETE", "/item/9", "", {{"X-Empty", ""}}, "/item/9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    server.clearCalls();
    server.reply(c.method, c.path,
                 std::move(CannedReply::json(201, R"({"ok":true})")).header("X-Reply", "yes"));
    ClientRequest request = get(server.url(c.target));
    request.method = c.method;
    request.body = c.body;
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);

    ClientReply reply = mustSend(request);
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_EQ(reply.headers.get("x-reply"), "yes");
    EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
    EXPECT_FALSE(reply.bodyTooLarge);
    EXPECT_FALSE(reply.bodyIncomplete);

    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    const Request& seen = calls[0];
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.rawQuery, c.rawQuery);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_TRUE(seen.tls);
    EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(server.port()));
    for (const auto& [name, value] : c.headers) {
      EXPECT_TRUE(seen.headers.has(name)) << name;
      EXPECT_EQ(seen.headers.get(name), value) << name;
    }
    // Nothing the caller did not ask for that would change the meaning of the body.
    if (!request.headers.has("Content-Type")) {
      EXPECT_FALSE(seen.headers.has("Content-Type"));
    }
    EXPECT_FALSE(seen.headers.has("Expect"));
    if (!c.body.empty() || c.method == "POST" || c.method == "PUT") {
      EXPECT_EQ(seen.headers.get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(HttpClientTest, RefusesHeaderFieldsThatWouldSplitTheRequest) {
  const std::pair<std::string, std::string> bad[] = {{"X-Evil", "a\r\nX-Injected: 1"},
                                                     {"X-Evil", "a\nb"},
                                                     {"Bad Name", "v"},
                                                     {"", "v"},
                                                     {"X:Y", "v"}};
  for (const auto& [name, value] : bad) {
    ClientRequest request = get(server.url("/x"));
    request.headers.add(name, value);
    EXPECT_EQ(failure(client, request).kind, TransportFailure::other) << name;
  }
  ClientRequest request = get(server.url("/x"));
  request.method = "GE T";
  EXPECT_EQ(failure(client, request).kind, TransportFailure::other);
  EXPECT_EQ(server.callCount(), 0u);
}

TEST_F(HttpClientTest, CookiesAreKeptAndSharedWithCopies) {
  server.reply(
      "POST", "/login",
      std::move(CannedReply::text(200, "in")).header("Set-Cookie", "sid=abc; Path=/; HttpOnly"));
  server.reply("GET", "/next", CannedReply::text(200, "next"));
  server.reply("GET", "/more",
               std::move(CannedReply::text(200, "more")).header("Set-Cookie", "lang=zh; Path=/"));

  ClientRequest login = get(server.url("/login"));
  login.method = "POST";
  EXPECT_EQ(mustSend(login).status, 200);
  EXPECT_THAT(client.cookies(), ElementsAre("sid=abc"));

  EXPECT_EQ(mustSend(get(server.url("/next"))).status, 200);
  ClientOptions longer = trustingTestCa();
  longer.timeout = 90s;
  auto copy = client.copyWith(longer);
  EXPECT_EQ(copy->options().timeout, 90s);
  EXPECT_EQ(mustSend(get(server.url("/next")), copy.get()).status, 200);

  // A cookie set through the copy is seen by the original as well.
  EXPECT_EQ(mustSend(get(server.url("/more")), copy.get()).status, 200);
  EXPECT_EQ(mustSend(get(server.url("/next"))).status, 200);

  // A client of its own starts with an empty jar.
  HttpClient stranger(trustingTestCa());
  EXPECT_THAT(stranger.cookies(), IsEmpty());
  EXPECT_EQ(mustSend(get(server.url("/next")), &stranger).status, 200);

  auto next = server.calls("GET", "/next");
  ASSERT_EQ(next.size(), 4u);
  EXPECT_EQ(next[0].headers.get("Cookie"), "sid=abc");
  EXPECT_EQ(next[1].headers.get("Cookie"), "sid=abc");
  EXPECT_THAT(next[2].headers.get("Cookie"),
              ::testing::AnyOf("sid=abc; lang=zh", "lang=zh; sid=abc"));
  EXPECT_FALSE(next[3].headers.has("Cookie"));
  EXPECT_FALSE(server.calls("POST", "/login")[0].headers.has("Cookie"));
}

TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  server.reply("GET", "/elsewhere", CannedReply::text(200, "followed"));
  for (int status : {301, 302, 303, 307, 308}) {
    server.reply("*", "/moved", CannedReply::redirect(status, server.url("/elsewhere")));
    for (const char* method : {"GET", "POST"}) {
      ClientRequest request = get(server.url("/moved"));
      request.method = method;
      ClientReply reply = mustSend(request);
      EXPECT_EQ(reply.status, status) << method;
      EXPECT_EQ(reply.headers.get("Location"), server.url("/elsewhere"));
      EXPECT_EQ(reply.body, "");
    }
  }
  EXPECT_THAT(server.calls("GET", "/elsewhere"), IsEmpty());
}

TEST_F(HttpClientTest, BodyLimitKeepsOneByteMoreAndFlagsIt) {
  struct Case {
    std::size_t limit, size;
    bool tooLarge;
  };
  const Case cases[] = {
      {0, 0, false},    {0, 1, true},         {100, 99, false},        {100, 100, false},
      {100, 101, true}, {100, 1000000, true}, {786432, 786432, false}, {786432, 786433, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " size " + std::to_string(c.size));
    server.reply("GET", "/blob", CannedReply::filled(200, c.size));
    ClientRequest request = get(server.url("/blob"));
    request.bodyLimit = c.limit;
    ClientReply reply = mustSend(request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.bodyTooLarge, c.tooLarge);
    EXPECT_FALSE(reply.bodyIncomplete);
    EXPECT_EQ(reply.body.size(), c.tooLarge ? c.limit + 1 : c.size);
    EXPECT_EQ(reply.headers.get("Content-Type"), "application/octet-stream");
  }
  // The connection cut short by a limit does not spoil the next call.
  server.reply("GET", "/small", CannedReply::text(200, "fine"));
  EXPECT_EQ(mustSend(get(server.url("/small"))).body, "fine");
}

TEST_F(HttpClientTest, TimeLimitsEndACallWithNoReply) {
  server.reply("GET", "/slow", CannedReply::text(200, "late").after(kLongDelay));
  {
    SCOPED_TRACE("limit of the call");
    ClientRequest request = get(server.url("/slow"));
    request.timeout = 200ms;
    EXPECT_EQ(failure(client, request).kind, TransportFailure::timedOut);
  }
  {
    SCOPED_TRACE("limit of the client");
    ClientOptions options = trustingTestCa();
    options.timeout = 200ms;
    HttpClient quick(options);
    EXPECT_EQ(failure(quick, get(server.url("/slow"))).kind, TransportFailure::timedOut);
  }
  {
    SCOPED_TRACE("deadline of the context, shorter than the call's limit");
    Context context = Context().withTimeout(200ms);
    EXPECT_EQ(failure(client, get(server.url("/slow")), context).kind, TransportFailure::timedOut);
  }

  // A deadline already past: no call is made.
  const std::size_t before = server.callCount();
  test::FakeClock clock;
  Context past(std::stop_token(), clock.steadyNow(), clock);
  EXPECT_EQ(failure(client, get(server.url("/slow")), past).kind, TransportFailure::timedOut);
  EXPECT_EQ(server.callCount(), before);
}

TEST_F(HttpClientTest, DeadlineOnAnotherClockEndsACallWhenThatClockPassesIt) {
  server.reply("GET", "/slow", CannedReply::text(200, "late").after(kLongDelay));
  test::FakeClock clock;
  Context context(std::stop_token(), clock.steadyNow() + 60s, clock);
  std::thread mover([&] {
    server.waitForCalls(1, 5s);
    clock.advance(61s);
  });
  EXPECT_EQ(failure(client, get(server.url("/slow")), context).kind, TransportFailure::timedOut);
  mover.join();
}

TEST_F(HttpClientTest, StopEndsACallInFlightAndPreventsOneNotStarted) {
  server.reply("POST", "/slow", CannedReply::text(200, "late").after(kLongDelay));
  std::stop_source stop;
  std::thread stopper([&] {
    if (server.waitForCalls(1, 5s)) stop.request_stop();
  });
  ClientRequest request = get(server.url("/slow"));
  request.method = "POST";
  request.body = "{}";
  EXPECT_EQ(failure(client, request, Context(stop.get_token())).kind, TransportFailure::cancelled);
  stopper.join();

  EXPECT_EQ(failure(client, request, Context(stop.get_token())).kind, TransportFailure::cancelled);
  EXPECT_EQ(server.callCount(), 1u);
}

TEST(HttpClientDial, OverrideConnectsElsewhereButVerifiesTheUrlsHost) {
  TestHttpsServer::Options options;
  options.names = {"center.test"};
  TestHttpsServer center(options);
  center.reply("GET", "/x", CannedReply::text(200, "center"));
  HttpClient client(trustingTestCa());
  const std::string port = std::to_string(center.port());

  for (std::uint16_t dialPort : {center.port(), std::uint16_t{0}}) {
    ClientRequest request = get("https://center.test:" + port + "/x");
    request.dial = DialOverride{"127.0.0.1", dialPort};
    ClientError error;
    auto reply = client.send(request, Context(), &error);
    ASSERT_TRUE(reply) << error.detail;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "center");
  }
  auto calls = center.calls("GET", "/x");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].host, "center.test:" + port);

  // The same server under a name its certificate does not carry is refused.
  ClientRequest other = get("https://other.test:" + port + "/x");
  other.dial = DialOverride{"127.0.0.1", center.port()};
  EXPECT_EQ(failure(client, other).kind, TransportFailure::tls);
  // So is its own address, which the certificate does not name either.
  EXPECT_EQ(failure(client, get(center.url("/x"))).kind, TransportFailure::tls);
  EXPECT_EQ(center.calls("GET", "/x").size(), 2u);
}

TEST(HttpClientTls, RefusesCertificatesItDoesNotTrust) {
  const TestCa stranger("Stranger CA");
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    net::TlsIdentity identity;
    ClientOptions options;
  };
  ClientOptions systemOnly;
  ClientOptions nothing;
  nothing.useSystemCa = false;
  const Case cases[] = {
      {"another CA", stranger.issue({"127.0.0.1"}), trustingTestCa()},
      {"expired", TestCa::instance().issue({"127.0.0.1"}, now - 48h, now - 24h), trustingTestCa()},
      {"not yet valid", TestCa::instance().issue({"127.0.0.1"}, now + 24h, now + 48h),
       trustingTestCa()},
      {"other name", TestCa::instance().issue({"localhost", "127.0.0.2"}), trustingTestCa()},
      {"system store only", TestCa::instance().issue({"127.0.0.1"}), systemOnly},
      {"no store at all", TestCa::instance().issue({"127.0.0.1"}), nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpsServer::Options options;
    options.identity = c.identity;
    TestHttpsServer server(options);
    server.reply("GET", "/x", CannedReply::text(200, "secret"));
    HttpClient client(c.options);
    EXPECT_EQ(failure(client, get(server.url("/x"))).kind, TransportFailure::tls);
    EXPECT_EQ(server.callCount(), 0u);
  }

  // Without the system store, the extra CA alone is enough.
  TestHttpsServer server;
  server.reply("GET", "/x", CannedReply::text(200, "ok"));
  ClientOptions onlyExtra = trustingTestCa();
  onlyExtra.useSystemCa = false;
  HttpClient client(onlyExtra);
  ClientError error;
  auto reply = client.send(get(server.url("/x")), Context(), &error);
  ASSERT_TRUE(reply) << error.detail;
  EXPECT_EQ(reply->body, "ok");

  // An extra CA that is not a certificate fails every TLS call.
  ClientOptions broken;
  broken.extraCaPem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  HttpClient brokenClient(broken);
  EXPECT_EQ(failure(brokenClient, get(server.url("/x"))).kind, TransportFailure::tls);
}

TEST(HttpClientTls, CopyTrustingLessDoesNotResumeTheOriginalsSessions) {
  TestHttpsServer server;
  server.reply("GET", "/x", CannedReply::text(200, "ok"));
  HttpClient trusting(trustingTestCa());
  ClientError error;
  // Two calls, so that a session ticket has surely arrived and been stored.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(trusting.send(get(server.url("/x")), Context(), &error)) << error.detail;

  auto systemOnly = trusting.copyWith(ClientOptions{});
  EXPECT_EQ(failure(*systemOnly, get(server.url("/x"))).kind, TransportFailure::tls);
  // A copy with the same trust works (and shares what the original learnt).
  auto same = trusting.copyWith(trustingTestCa());
  EXPECT_TRUE(same->send(get(server.url("/x")), Context(), &error)) << error.detail;
}

TEST(HttpClientConnect, ClosedPortIsAConnectFailure) {
  auto server = std::make_unique<TestHttpsServer>();
  const std::string url = server->url("/x");
  server->stop();
  HttpClient client(trustingTestCa());
  EXPECT_EQ(failure(client, get(url)).kind, TransportFailure::connect);
}

TEST(HttpClientConnect, ConnectLimitEndingBeforeAnyConnectionIsAConnectFailure) {
  // A listener whose accept queue is full: the system drops further connection attempts, so
  // they hang until the client gives up.
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
  boost::asio::ip::tcp::acceptor acceptor(io, loopback.protocol());
  acceptor.bind(loopback);
  acceptor.listen(1);
  std::vector<boost::asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 8; ++i) {
    fillers.emplace_back(io);
    fillers.back().async_connect(acceptor.local_endpoint(),
                                 [](const boost::system::error_code&) {});
  }
  io.run_for(300ms);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/x";

  HttpClient client;
  struct Case {
    const char* name;
    std::chrono::milliseconds connect, total;
    TransportFailure kind;
  };
  const Case cases[] = {
      {"connect limit first", 200ms, 5s, TransportFailure::connect},
      {"call limit first", 5s, 200ms, TransportFailure::timedOut},
  };
  for (const auto& c : cases) {
    ClientRequest request = get(url);
    request.connectTimeout = c.connect;
    request.timeout = c.total;
    EXPECT_EQ(failure(client, request).kind, c.kind) << c.name;
  }
}

TEST(HttpClientPlain, PlainHttpWorksToo) {
  TestHttpsServer::Options options;
  options.tls = false;
  TestHttpsServer server(options);
  server.reply("GET", "/x", CannedReply::text(200, "plain"));
  HttpClient client;
  ClientError error;
  auto reply = client.send(get(server.url("/x")), Context(), &error);
  ASSERT_TRUE(reply) << error.detail;
  EXPECT_EQ(reply->body, "plain");
  EXPECT_EQ(server.url("/x").rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_FALSE(server.calls()[0].tls);

  ClientRequest notHttp = get("file:///etc/hostname");
  EXPECT_EQ(failure(client, notHttp).kind, TransportFailure::other);
}

// A plain TCP server that answers one connection with fixed bytes and closes it: for replies the
// HTTP server cannot produce (interim responses, a body cut short).
class RawServer {
public:
  explicit RawServer(std::string bytes)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, bytes = std::move(bytes)] {
      boost::system::error_code ec;
      auto socket = acceptor_.accept(ec);
      if (ec) return;
      std::string request;
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
      boost::asio::write(socket, boost::asio::buffer(bytes), ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    });
  }
  ~RawServer() {
    // Unblocks an accept that never got its call; harmless otherwise.
    boost::asio::ip::tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(ec), ec);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(HttpClientRaw, OnlyTheLastResponsesStatusAndHeaderCount) {
  struct Case {
    std::string name, bytes;
  };
  const Case cases[] = {
      {"100 Continue",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"103 then 100",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 100 Continue\r\nX-Interim: 2\r\n\r\n"
       "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.bytes);
    HttpClient client;
    ClientError error;
    auto reply = client.send(get(raw.url("/")), Context(), &error);
    ASSERT_TRUE(reply) << error.detail;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok");
    EXPECT_EQ(reply->headers.get("X-Final"), "1");
    EXPECT_FALSE(reply->headers.has("X-Interim"));
    EXPECT_FALSE(reply->headers.has("Link"));
  }
}

TEST(HttpClientRaw, BodyCutShortIsAReplyMarkedIncomplete) {
  RawServer raw(
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\nX-Final: yes\r\n\r\nabc");
  HttpClient client;
  ClientError error;
  auto reply = client.send(get(raw.url("/")), Context(), &error);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_TRUE(reply->bodyIncomplete);
  EXPECT_FALSE(reply->bodyTooLarge);
  EXPECT_EQ(reply->body, "abc");
  EXPECT_EQ(reply->headers.get("X-Final"), "yes");
  EXPECT_EQ(error.kind, TransportFailure::other);
}

TEST(HttpClientRaw, NoReplyAtAllIsAFailure) {
  RawServer raw("");
  HttpClient client;
  ClientError error;
  EXPECT_FALSE(client.send(get(raw.url("/")), Context(), &error));
  EXPECT_EQ(error.kind, TransportFailure::other);
}

TEST_F(HttpClientTest, KeepsTheConnectionForTheNextCall) {
  server.reply("GET", "/x", CannedReply::text(200, "ok"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mustSend(get(server.url("/x"))).status, 200);
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].peerAddress, calls[0].peerAddress);
  EXPECT_EQ(calls[2].peerAddress, calls[0].peerAddress);
}

TEST_F(HttpClientTest, ClientAndCopiesServeManyThreadsAtOnce) {
  std::atomic<int> counter{0};
  server.route("GET", "/count", [&](const Request&, Response& response) {
    int n = ++counter;
    response.headers.add("Set-Cookie",
                         "n" + std::to_string(n % 3) + "=" + std::to_string(n) + "; Path=/");
    response.body = std::to_string(n);
  });
  auto copy = client.copyWith(trustingTestCa());
  constexpr int kThreads = 4;
  constexpr int kCalls = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const HttpClient& which = (t + i) % 2 == 0 ? client : *copy;
        auto reply = which.send(get(server.url("/count")), Context());
        if (reply && reply->status == 200) ++ok;
        (void)which.cookies();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(server.callCount(), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_EQ(client.cookies().size(), 3u);
}

}  // namespace
}  // namespace zelt::net
