// What the server does with hostile peers: malformed and oversized requests through its real
// parser, endless framing, the per-peer share of waiting connections, and the short deadlines
// of new connections.
#include <thread>

#include "net/bad_requests.h"
#include "net/server_fixture.h"

namespace zelt::net {
namespace {

INSTANTIATE_TEST_SUITE_P(IoThreads, HttpServerTest, ::testing::Values(std::size_t{1}, std::size_t{2}));

ServerOptions tableLimits(ServerOptions options = {}) {
  options.headerLimit = test::kTableHeaderLimit;
  options.bodyLimit = test::kTableBodyLimit;
  return options;
}

// ---- Bad input through the server ------------------------------------------------------------

TEST_P(HttpServerTest, BadInputTableThroughTheServer) {
  start(tableLimits());
  for (const test::RequestCase& c : test::requestCases()) {
    SCOPED_TRACE(c.name);
    const auto before = seen().size();
    auto client = connect();
    client->send(c.raw);  // a refused request may be cut off before it is all written
    const auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    const auto all = seen();
    if (c.status == 200) {
      ASSERT_EQ(all.size(), before + 1);
      EXPECT_EQ(all.back().body, c.body);
      EXPECT_EQ(all.back().bodyTooLarge, c.tooLarge);
      if (!c.field.empty()) {
        EXPECT_EQ(all.back().headers.get(c.field), c.value);
      }
      continue;
    }
    // Refused before the handler, and nothing after the refusal is read as another request.
    EXPECT_EQ(all.size(), before);
    EXPECT_EQ(reply->header(http::field::connection), "close");
    EXPECT_TRUE(client->closedWithin(3s));
    EXPECT_EQ(client->receivedWhileWaiting(), 0u) << "a second reply followed the refusal";
  }
}

// Streams an endless request until the server cuts it off; returns how long that took and how
// many bytes it accepted first (nullopt when it never did within 10 s).
struct Cut {
  std::chrono::milliseconds after;
  std::size_t accepted;
};
std::optional<Cut> streamUntilCut(RawClient& client, const std::string& head, char fill) {
  const auto begin = SteadyClock::now();
  const std::string piece(16 * 1024, fill);
  std::size_t sent = 0;
  if (!client.send(head)) return Cut{0ms, 0};
  while (SteadyClock::now() - begin < 10s) {
    if (!client.send(piece)) {
      return Cut{std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - begin), sent};
    }
    sent += piece.size();
  }
  return std::nullopt;
}

// An endless chunk extension, trailer or header, before any check that could refuse it, through
// TLS: the server stops at the request's cap, answers and closes long before the request
// deadline. (The table above sends such requests in plain text.)
TEST_P(HttpServerTest, EndlessFramingIsCutOffAtTheCap) {
  ServerOptions options = tableLimits(tlsOptions());
  options.headerTimeout = 30s;
  options.requestTimeout = 60s;
  start(options);
  ssl::context context = trustingClient();
  const std::pair<std::string, char> cases[] = {
      {test::chunkedHead() + "1;x=", 'y'},
      {test::chunkedHead() + "1\r\na\r\n0\r\nX-T: ", 'v'},
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Long: ", 'h'},
  };
  for (const auto& [head, fill] : cases) {
    SCOPED_TRACE(head);
    auto client = connect(&context);
    ASSERT_TRUE(client->handshake());
    const auto cut = streamUntilCut(*client, head, fill);
    ASSERT_TRUE(cut) << "the server kept reading for 10 s";
    EXPECT_LT(cut->after, 5s);
    // What the server drains after its reply, plus what the loopback socket buffers hold.
    EXPECT_LT(cut->accepted, std::size_t{32} << 20);
  }
  EXPECT_TRUE(seen().empty());
}

// ---- Per-peer share --------------------------------------------------------------------------

TEST_P(HttpServerTest, APeerOverItsShareLosesItsLongestWaitingConnection) {
  ServerOptions options;
  options.maxWaitingPerPeer = 3;
  start(options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
    if (i == 1) {
      ASSERT_TRUE(clients.back()->send("GET / HTTP/1.1\r\n"));  // a header begun counts too
    }
    ASSERT_TRUE(waitForConnections(clients.size()));
  }
  auto fresh = connect();
  EXPECT_TRUE(clients[0]->closedWithin(3s));
  ASSERT_TRUE(fresh->send(post("/", "fresh")));
  const auto reply = fresh->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fresh");
  // The others were not touched.
  ASSERT_TRUE(clients[1]->send("Host: t\r\n\r\n"));
  EXPECT_TRUE(clients[1]->read());
  ASSERT_TRUE(clients[2]->send(get("/")));
  EXPECT_TRUE(clients[2]->read());
}

// Within the grace, a peer at its share loses the newcomer instead of its own connections, so a
// peer opening connections as fast as it can gets few admitted (each may cost a handshake).
TEST_P(HttpServerTest, WithinTheGraceTheNewcomerOfAPeerAtItsShareIsClosed) {
  ServerOptions options;
  options.maxWaitingPerPeer = 2;
  options.evictionGrace = 400ms;
  start(options);
  auto first = connect();
  ASSERT_TRUE(waitForConnections(1));
  auto second = connect();
  ASSERT_TRUE(waitForConnections(2));
  auto early = connect();
  EXPECT_TRUE(early->closedWithin(1s));
  auto other = connectFrom("127.0.0.2");  // another address is not held back
  ASSERT_TRUE(other->send(get("/")));
  EXPECT_TRUE(other->read());

  std::this_thread::sleep_for(450ms);
  auto late = connect();
  EXPECT_TRUE(first->closedWithin(1s));
  ASSERT_TRUE(late->send(get("/")));
  EXPECT_TRUE(late->read());
  ASSERT_TRUE(second->send(get("/")));
  EXPECT_TRUE(second->read());
}

// One address floods the port with connections that never send a byte; another address still
// gets in and keeps its own waiting connections, and the flood holds no more than its share.
TEST_P(HttpServerTest, AFloodingPeerEvictsOnlyItself) {
  ServerOptions options;
  options.maxWaitingPerPeer = 4;
  options.maxConnections = 12;
  start(options);
  auto otherWaiting = connectFrom("127.0.0.2");
  ASSERT_TRUE(otherWaiting->send("GET /other HTTP/1.1\r\n"));
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(connectFrom("127.0.0.1"));
  auto other = connectFrom("127.0.0.2");
  ASSERT_TRUE(other->send(post("/", "other peer")));
  auto reply = other->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "other peer");
  // The flood's share and the other peer's two.
  EXPECT_TRUE(waitForAtMost(4 + 2)) << server_->connectionCount();
  ASSERT_TRUE(otherWaiting->send("Host: t\r\n\r\n"));
  EXPECT_TRUE(otherWaiting->read());
  // The newest of the flood are the ones left.
  ASSERT_TRUE(flood.back()->send(get("/")));
  EXPECT_TRUE(flood.back()->read());
  EXPECT_TRUE(flood.front()->closedWithin(3s));
}

// At the server's cap with no idle connection, the peer holding the most waiting connections
// gives up its longest-waiting one, so a new peer always gets in.
TEST_P(HttpServerTest, AtTheCapThePeerWithTheMostWaitingMakesRoomForANewPeer) {
  ServerOptions options;
  options.maxWaitingPerPeer = 8;
  options.maxConnections = 4;
  start(options);
  std::vector<std::unique_ptr<RawClient>> first;
  for (int i = 0; i < 3; ++i) {
    first.push_back(connectFrom("127.0.0.1"));
    ASSERT_TRUE(waitForConnections(first.size()));
  }
  auto second = connectFrom("127.0.0.2");
  ASSERT_TRUE(waitForConnections(4));
  auto third = connectFrom("127.0.0.3");
  ASSERT_TRUE(third->send(get("/")));
  EXPECT_TRUE(third->read());
  EXPECT_TRUE(first[0]->closedWithin(3s));
  ASSERT_TRUE(second->send(get("/")));
  EXPECT_TRUE(second->read());
}

// A kept-alive connection that begins a request and does not finish it waits on its peer again
// and counts against the peer's share; one whose request the handler is working on does not.
TEST_P(HttpServerTest, OnlyConnectionsWaitingOnThePeerCountAgainstItsShare) {
  ServerOptions options;
  options.maxWaitingPerPeer = 2;
  start(options);
  auto blocked = connect();
  ASSERT_TRUE(blocked->send(get("/block")));
  ASSERT_TRUE(gate_.waitEntered(1));
  auto silent = connect();
  ASSERT_TRUE(waitForConnections(2));
  auto trickler = connect();
  ASSERT_TRUE(trickler->send(get("/")));
  ASSERT_TRUE(trickler->read());
  ASSERT_TRUE(trickler->send("GET /again HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);  // the server has seen the begun request

  // Waiting now: silent and trickler. A new connection evicts silent (the longest waiting),
  // the next one the trickler; the blocked handler's connection is never chosen.
  auto third = connect();
  EXPECT_TRUE(silent->closedWithin(3s));
  auto fourth = connect();
  EXPECT_TRUE(trickler->closedWithin(3s));
  gate_.open();
  const auto reply = blocked->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  for (auto* c : {third.get(), fourth.get()}) {
    ASSERT_TRUE(c->send(get("/")));
    EXPECT_TRUE(c->read());
  }
}

// ---- TLS suites ------------------------------------------------------------------------------

// A TLS 1.2 client offering only the given suites; empty text when the handshake fails, else the
// suite agreed on.
std::string agreedTls12Suite(RawClient& client) {
  if (!client.handshake()) return {};
  return SSL_get_cipher_name(client.tlsHandle());
}

TEST_P(HttpServerTest, Tls12OffersOnlyAeadSuites) {
  start(tlsOptions());
  struct Case {
    const char* suites;
    const char* agreed;  // empty: refused
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"ECDHE-ECDSA-AES128-SHA", ""},
      {"ECDHE-ECDSA-AES256-SHA", ""},
      {"ECDHE-ECDSA-AES128-SHA256", ""},
      {"ECDHE-ECDSA-AES256-SHA384", ""},
      {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384",
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suites);
    ssl::context context = trustingClient();
    SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(context.native_handle(), c.suites), 1);
    auto client = connect(&context);
    EXPECT_EQ(agreedTls12Suite(*client), c.agreed);
  }
  // TLS 1.3 as the client likes it.
  ssl::context modern = trustingClient();
  auto client = connect(&modern);
  ASSERT_TRUE(client->handshake());
  EXPECT_EQ(SSL_version(client->tlsHandle()), TLS1_3_VERSION);
}

// ---- Deadlines of new connections -------------------------------------------------------------

ServerOptions quickFirstByte(ServerOptions options) {
  options.handshakeTimeout = 200ms;
  options.firstByteTimeout = 200ms;
  options.headerTimeout = 1500ms;
  options.requestTimeout = 3s;
  return options;
}

std::chrono::milliseconds since(SteadyClock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - begin);
}

TEST_P(HttpServerTest, ANewConnectionMustSendItsFirstByteSoon) {
  start(quickFirstByte({}));
  auto silent = connect();
  auto begin = SteadyClock::now();
  EXPECT_TRUE(silent->closedWithin(3s));
  EXPECT_GE(since(begin), 150ms);
  EXPECT_LT(since(begin), 1000ms);

  // A request that has begun has the whole header deadline.
  auto slow = connect();
  begin = SteadyClock::now();
  ASSERT_TRUE(slow->send("G"));
  std::this_thread::sleep_for(300ms);  // past the first-byte deadline
  ASSERT_TRUE(slow->send("ET / HTTP/1.1\r\n"));
  bool closed = false;
  for (int i = 0; i < 80 && !closed; ++i) closed = !slow->send("X-Slow: 1\r\n") || slow->closedWithin(50ms);
  EXPECT_TRUE(closed);
  EXPECT_GE(since(begin), 1300ms);
}

TEST_P(HttpServerTest, ATlsConnectionMustFinishItsHandshakeAndSendSoon) {
  start(quickFirstByte(tlsOptions()));
  auto silent = connect();
  auto begin = SteadyClock::now();
  EXPECT_TRUE(silent->closedWithin(3s));
  EXPECT_GE(since(begin), 150ms);
  EXPECT_LT(since(begin), 1000ms);

  ssl::context context = trustingClient();
  auto quiet = connect(&context);
  ASSERT_TRUE(quiet->handshake());
  begin = SteadyClock::now();
  EXPECT_TRUE(quiet->closedWithin(3s));
  EXPECT_GE(since(begin), 150ms);
  EXPECT_LT(since(begin), 1000ms);
}

}  // namespace
}  // namespace zelt::net
