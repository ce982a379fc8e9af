#include "net/server_fixture.h"

namespace zelt::net {
namespace {

INSTANTIATE_TEST_SUITE_P(IoThreads, HttpServerTest, ::testing::Values(std::size_t{1}, std::size_t{2}));

// ---- Requests and replies -------------------------------------------------------------------

TEST_P(HttpServerTest, HandlerSeesEveryPartOfTheRequest) {
  start();
  struct Case {
    std::string raw;
    std::string method, target, path, rawQuery, body;
  };
  const Case cases[] = {
      {"GET /a%20b/c?x=1&y=%41 HTTP/1.1\r\nHost: test\r\nX-Multi: 1\r\nx-multi: 2\r\n\r\n", "GET",
       "/a%20b/c?x=1&y=%41", "/a b/c", "x=1&y=%41", ""},
      {post("/p", "hello"), "POST", "/p", "/p", "", "hello"},
      {"POST /c HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "POST", "/c",
       "/c", "", "abcde"},
      {"GET http://test/abs?q=1 HTTP/1.1\r\nHost: test\r\n\r\n", "GET", "http://test/abs?q=1", "/abs", "q=1", ""},
      {"DELETE / HTTP/1.1\r\nHost: test\r\n\r\n", "DELETE", "/", "/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto before = seen().size();
    const auto reply = fetch(c.raw);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header(http::field::content_length), std::to_string(c.body.size()));
    const auto all = seen();
    ASSERT_EQ(all.size(), before + 1);
    const Request& r = all.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.rawQuery);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.host, "test");
    EXPECT_FALSE(r.bodyTooLarge);
  }
  const Request first = seen().front();
  EXPECT_EQ(first.query("y"), "A");
  EXPECT_EQ(first.headers.all("X-Multi"), (std::vector<std::string>{"1", "2"}));
}

TEST_P(HttpServerTest, ServerCompletesTheReplyHeader) {
  start({}, [](const Request& request, Response& response) {
    response.body = "0123456789";
    if (request.path == "/lying-length") response.headers.set("Content-Length", "999");
    if (request.path == "/no-content") response.status = 204;
    if (request.path == "/split") response.headers.set("X-Split", "a\r\nSet-Cookie: stolen=1");
    if (request.path == "/own-date") response.headers.set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
    if (request.path == "/close") response.headers.set("Connection", "close");
    if (request.path == "/created") {
      response.status = 201;
      response.headers.add("Set-Cookie", "a=1");
      response.headers.add("Set-Cookie", "b=2");
    }
  });
  const std::regex dateFormat(R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$)");

  auto reply = fetch(get("/lying-length"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header(http::field::content_length), "10");
  EXPECT_EQ(reply->body, "0123456789");
  EXPECT_TRUE(std::regex_match(reply->header(http::field::date), dateFormat)) << reply->header(http::field::date);
  EXPECT_FALSE(reply->has("Connection"));

  reply = fetch(get("/no-content"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  EXPECT_FALSE(reply->has("Content-Length"));
  EXPECT_EQ(reply->body, "");

  reply = fetch(get("/split"));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->has("Set-Cookie"));
  EXPECT_EQ(reply->header("X-Split"), "a  Set-Cookie: stolen=1");

  reply = fetch(get("/own-date"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header(http::field::date), "Thu, 01 Jan 1970 00:00:00 GMT");

  reply = fetch(get("/created"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  std::vector<std::string> cookies;
  for (auto it = reply->headers.find("Set-Cookie"); it != reply->headers.end() && it->name_string() == "Set-Cookie"; ++it) {
    cookies.emplace_back(it->value());
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

  // HEAD: the length of the GET reply, and no body (the next reply on the connection parses).
  auto client = connect();
  ASSERT_TRUE(client->send("HEAD /x HTTP/1.1\r\nHost: test\r\n\r\n" + get("/x")));
  reply = client->read(5s, true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header(http::field::content_length), "10");
  reply = client->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "0123456789");

  // A handler asking to close gets "Connection: close" and the close.
  client = connect();
  ASSERT_TRUE(client->send(get("/close")));
  reply = client->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header(http::field::connection), "close");
  EXPECT_TRUE(client->closedWithin(3s));
}

TEST_P(HttpServerTest, ThrowingHandlerGives500AndNotFoundGives404) {
  start();
  auto reply = fetch(get("/throw"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->header(http::field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->body, "500 internal server error\n");
  EXPECT_EQ(reply->header(http::field::connection), "close");

  reply = fetch(get("/missing"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->header(http::field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->body, "404 page not found\n");
}

TEST_P(HttpServerTest, ThrowingSomethingElseAlsoGives500) {
  start({}, [](const Request&, Response& response) {
    response.body = "half done";
    throw 42;
  });
  const auto reply = fetch(get("/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "500 internal server error\n");
}

TEST_P(HttpServerTest, MalformedRequestsGet400WithoutReachingTheHandler) {
  start();
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",                                   // HTTP/1.1 needs a Host header
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",             // and only one
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",  // bad chunk size
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw);
    auto client = connect();
    ASSERT_TRUE(client->send(raw));
    const auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->header(http::field::connection), "close");
    EXPECT_TRUE(client->closedWithin(3s));
  }
  EXPECT_TRUE(seen().empty());
}

TEST_P(HttpServerTest, ExpectContinueGetsAnInterimReplyBeforeTheBody) {
  start();
  auto client = connect();
  ASSERT_TRUE(client->send("POST /e HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto reply = client->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 100);
  ASSERT_TRUE(client->send("hello"));
  reply = client->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
}

// ---- Connections ----------------------------------------------------------------------------

TEST_P(HttpServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  start();
  auto client = connect();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->send(post("/k", std::to_string(i))));
    const auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, std::to_string(i));
    EXPECT_FALSE(reply->has("Connection"));
  }
  // Pipelined: two requests in one write are answered in order.
  ASSERT_TRUE(client->send(post("/k", "first") + post("/k", "second")));
  auto reply = client->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "first");
  reply = client->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "second");

  EXPECT_EQ(server_->connectionCount(), 1u);
  const auto all = seen();
  ASSERT_EQ(all.size(), 5u);
  for (const auto& r : all) EXPECT_EQ(r.peerAddress, all.front().peerAddress);
}

TEST_P(HttpServerTest, ConnectionEndsWhenTheRequestAsks) {
  start();
  struct Case {
    std::string raw;
    std::string connection;  // expected reply header
    bool closes;
  };
  const Case cases[] = {
      {get("/", "Connection: close\r\n"), "close", true},
      {"GET / HTTP/1.0\r\n\r\n", "close", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto client = connect();
    ASSERT_TRUE(client->send(c.raw));
    const auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header(http::field::connection), c.connection);
    if (c.closes) {
      EXPECT_TRUE(client->closedWithin(3s));
    } else {
      ASSERT_TRUE(client->send(c.raw));
      EXPECT_TRUE(client->read());
    }
  }
}

TEST_P(HttpServerTest, RequestShowsThePeer) {
  start();
  auto client = connect();
  ASSERT_TRUE(client->send(get("/")));
  ASSERT_TRUE(client->read());
  const auto all = seen();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].peerIP, "127.0.0.1");
  EXPECT_EQ(all[0].peerAddress, "127.0.0.1:" + std::to_string(client->localPort()));
  EXPECT_FALSE(all[0].tls);
}

TEST_P(HttpServerTest, BlockedHandlerDoesNotStallOtherConnections) {
  start();
  auto blocked = connect();
  ASSERT_TRUE(blocked->send(get("/block")));
  ASSERT_TRUE(gate_.waitEntered(1));
  // While the handler blocks, other connections (new and kept alive) are answered.
  auto other = connect();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(other->send(post("/fast", "x")));
    const auto reply = other->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "x");
  }
  EXPECT_TRUE(fetch(get("/fast")));
  gate_.open();
  const auto reply = blocked->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_P(HttpServerTest, HandlerThreadsAreCappedQueuedAndRetired) {
  ServerOptions options;
  options.maxHandlerThreads = 2;
  options.handlerIdleTimeout = 100ms;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  start(options, [&](const Request& request, Response& response) {
    const int now = ++running;
    int seenMost = most.load();
    while (now > seenMost && !most.compare_exchange_weak(seenMost, now)) {
    }
    if (request.path == "/block") gate_.enterAndWait();
    --running;
    response.body = "done";
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back()->send(get("/block")));
  }
  ASSERT_TRUE(gate_.waitEntered(2));
  // The third request waits in the queue while both threads are taken.
  EXPECT_FALSE(gate_.waitEntered(3, 200ms));
  EXPECT_EQ(server_->handlerThreadCount(), 2u);
  gate_.open();
  for (auto& c : clients) {
    const auto reply = c->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "done");
  }
  EXPECT_EQ(most.load(), 2);
  // Idle threads end by themselves.
  const auto end = SteadyClock::now() + 5s;
  while (server_->handlerThreadCount() > 0 && SteadyClock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->handlerThreadCount(), 0u);
  // And new ones start again on demand.
  EXPECT_TRUE(fetch(get("/")));
}

TEST_P(HttpServerTest, FiveHundredIdleConnectionsDoNotStopANewRequest) {
  ServerOptions options;
  options.maxWaitingPerPeer = 1000;  // all from one address here; the share is tested on its own
  // Silent connections are kept for this test however slowly the 500 connect (sanitizer builds).
  options.firstByteTimeout = 60s;
  options.headerTimeout = 60s;
  start(options);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(connect());
    // Half have finished a request (idle keep-alive), half never sent a byte.
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->send(get("/")));
      ASSERT_TRUE(idle.back()->read());
    }
  }
  auto fresh = connect();
  ASSERT_TRUE(fresh->send(post("/new", "answered")));
  const auto reply = fresh->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "answered");
  EXPECT_EQ(server_->connectionCount(), 501u);
}

TEST_P(HttpServerTest, AtTheCapTheLongestIdleKeepAliveConnectionMakesRoom) {
  ServerOptions options;
  options.maxConnections = 3;
  start(options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back()->send(get("/")));
    ASSERT_TRUE(clients.back()->read());
    std::this_thread::sleep_for(5ms);  // distinct idle times
  }
  const auto reply = fetch(post("/", "in"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "in");
  EXPECT_TRUE(clients[0]->closedWithin(3s));
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(clients[i]->send(get("/")));
    EXPECT_TRUE(clients[i]->read()) << i;
  }
}

TEST_P(HttpServerTest, AtTheCapWithoutIdleConnectionsTheLongestWaitingMakesRoom) {
  ServerOptions options;
  options.maxConnections = 3;
  start(options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
    // A request started but not finished: waiting on its peer, not idle.
    ASSERT_TRUE(clients.back()->send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(waitForConnections(clients.size()));
  }
  const auto reply = fetch(post("/", "in"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "in");
  EXPECT_TRUE(clients[0]->closedWithin(3s));
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(clients[i]->send("Host: test\r\n\r\n"));
    EXPECT_TRUE(clients[i]->read()) << i;
  }
}

TEST_P(HttpServerTest, AtTheCapWhileEveryConnectionIsServedANewOneIsClosed) {
  ServerOptions options;
  options.maxConnections = 3;
  start(options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back()->send(get("/block")));
  }
  ASSERT_TRUE(gate_.waitEntered(3));
  auto refused = connect();
  EXPECT_TRUE(refused->closedWithin(3s));
  gate_.open();
  for (auto& c : clients) EXPECT_TRUE(c->read());
}

// ---- Fast handler ---------------------------------------------------------------------------

// A fast handler that answers "/fast..." paths itself and declines everything else after
// scribbling over the response, as a handler that gave up half-way might; it records the
// threads it ran on.
class FastPath {
public:
  FastHandler handler() {
    return [this](const Request& request, Response& response) {
      {
        std::lock_guard lock(mutex_);
        ++calls_;
        threads_.push_back(std::this_thread::get_id());
      }
      if (request.path == "/fast-throw") throw std::runtime_error("boom");
      if (request.path.starts_with("/fast")) {
        response.status = 202;
        response.headers.set("Content-Type", "text/plain");
        response.body = "fast " + request.body;
        return true;
      }
      response.status = 418;
      response.headers.set("X-Scribble", "left over");
      response.body = "scribbled";
      return false;
    };
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

private:
  std::mutex mutex_;
  int calls_ = 0;
  std::vector<std::thread::id> threads_;
};

TEST_P(HttpServerTest, FastHandlerAnswersWhatItCanAndTheRestFallsBackToTheHandler) {
  FastPath fast;
  ServerOptions options;
  options.fastHandler = fast.handler();
  std::vector<std::thread::id> handlerThreads;
  std::mutex handlerMutex;
  start(options, [&](const Request& request, Response& response) {
    {
      std::lock_guard lock(handlerMutex);
      handlerThreads.push_back(std::this_thread::get_id());
    }
    // A declined request reaches the handler with a fresh response.
    response.body = std::to_string(response.status) + " " + std::to_string(response.headers.fields().size()) + " " +
                    std::to_string(response.body.size()) + " " + request.body;
  });
  struct Case {
    std::string raw;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {post("/fast", "one"), 202, "fast one"},
      {post("/slow", "two"), 200, "200 0 0 two"},
      {get("/fast/again"), 202, "fast "},
  };
  auto client = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    ASSERT_TRUE(client->send(c.raw));
    const auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header(http::field::content_length), std::to_string(c.body.size()));
    EXPECT_FALSE(reply->has("X-Scribble"));
    EXPECT_FALSE(reply->has("Connection"));
    EXPECT_TRUE(reply->has("Date"));
  }
  // A fast HEAD reply announces the length of the GET reply, without the body.
  ASSERT_TRUE(client->send("HEAD /fast HTTP/1.1\r\nHost: test\r\n\r\n"));
  auto head = client->read(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 202);
  EXPECT_EQ(head->header(http::field::content_length), "5");
  // Pipelined, the answers keep their order whoever gives them.
  ASSERT_TRUE(client->send(post("/slow", "a") + post("/fast", "b") + post("/slow", "c") + post("/fast", "d")));
  for (const std::string expected : {"200 0 0 a", "fast b", "200 0 0 c", "fast d"}) {
    const auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, expected);
  }
  EXPECT_EQ(fast.calls(), 8);
  std::lock_guard lock(handlerMutex);
  ASSERT_EQ(handlerThreads.size(), 3u);  // only the declined requests
  // The fast handler ran on the I/O threads, never on a handler thread.
  for (const auto id : fast.threads()) {
    EXPECT_EQ(std::count(handlerThreads.begin(), handlerThreads.end(), id), 0);
  }
  EXPECT_EQ(server_->connectionCount(), 1u);
}

TEST_P(HttpServerTest, FastAnswersNeedNoHandlerThread) {
  FastPath fast;
  ServerOptions options;
  options.fastHandler = fast.handler();
  start(options);
  auto client = connect();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(client->send(post("/fast", std::to_string(i))));
    const auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "fast " + std::to_string(i));
  }
  EXPECT_EQ(server_->handlerThreadCount(), 0u);
  EXPECT_TRUE(seen().empty());
}

TEST_P(HttpServerTest, FastHandlerThatThrowsGives500AndCloses) {
  FastPath fast;
  ServerOptions options;
  options.fastHandler = fast.handler();
  start(options);
  auto client = connect();
  ASSERT_TRUE(client->send(get("/fast-throw")));
  const auto reply = client->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "500 internal server error\n");
  EXPECT_EQ(reply->header(http::field::connection), "close");
  EXPECT_TRUE(client->closedWithin(3s));
  EXPECT_TRUE(seen().empty()) << "a throwing fast handler has answered; the handler must not run again";
}

TEST_P(HttpServerTest, FastAnswersGoOnWhileEveryHandlerThreadIsBlocked) {
  FastPath fast;
  ServerOptions options;
  options.fastHandler = fast.handler();
  options.maxHandlerThreads = 1;
  start(options);
  auto blocked = connect();
  ASSERT_TRUE(blocked->send(get("/block")));
  ASSERT_TRUE(gate_.waitEntered(1));
  // A declined request waits for the one handler thread...
  auto queued = connect();
  ASSERT_TRUE(queued->send(post("/queued", "q")));
  // ...while fast answers, on new and kept-alive connections, do not.
  auto other = connect();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(other->send(post("/fast", "x")));
    const auto reply = other->read(2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "fast x");
  }
  const auto fresh = fetch(post("/fast", "new"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, "fast new");
  EXPECT_FALSE(queued->read(100ms));
  gate_.open();
  const auto unblocked = blocked->read();
  ASSERT_TRUE(unblocked);
  EXPECT_EQ(unblocked->status, 200);
  const auto reply = queued->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "q");
}

TEST_P(HttpServerTest, ShutdownWhileFastAnswersAreInFlight) {
  std::atomic<bool> shutDown{false};
  std::atomic<int> lateCalls{0};
  std::atomic<int> calls{0};
  ServerOptions options;
  options.fastHandler = [&](const Request& request, Response& response) {
    ++calls;
    if (shutDown.load()) ++lateCalls;  // no fast handler may run once shutdown() has returned
    response.body = request.body;
    return true;
  };
  start(options);
  // Clients on their own io_contexts keep sending pipelined pairs until their connection ends.
  constexpr int kClients = 4;
  test::Latch started(kClients);
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, port = port_] {
      asio::io_context io;
      RawClient client(io);
      const bool connected = client.connect(port);
      started.count_down();
      if (!connected) return;
      while (client.send(post("/", "a") + post("/", "b"))) {
        if (!client.read(2s) || !client.read(2s)) break;
        answered += 2;
      }
    });
  }
  started.wait();
  const auto end = SteadyClock::now() + 5s;
  while (answered.load() < 20 && SteadyClock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_GE(answered.load(), 20);
  const Error result = server_->shutdown(SteadyClock::now() + 2s);
  shutDown.store(true);
  EXPECT_FALSE(result) << result.message();
  for (auto& t : clients) t.join();
  serveThread_.join();
  EXPECT_FALSE(serveResult_);
  EXPECT_EQ(server_->connectionCount(), 0u);
  EXPECT_EQ(lateCalls.load(), 0);
  EXPECT_GE(calls.load(), answered.load());
  server_.reset();
}

// ---- Deadlines ------------------------------------------------------------------------------

// Trickles header lines every 50 ms for up to 3 s; returns how long until the server closed,
// or nullopt when it never did.
std::optional<std::chrono::milliseconds> trickleHeader(RawClient& client) {
  const auto begin = SteadyClock::now();
  if (!client.send("GET / HTTP/1.1\r\n")) return std::chrono::milliseconds(0);
  for (int i = 0; i < 60; ++i) {
    if (!client.send("X-Slow: " + std::to_string(i) + "\r\n") || client.closedWithin(50ms)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - begin);
    }
  }
  return std::nullopt;
}

TEST_P(HttpServerTest, HeaderTrickledInIsCutOffAtTheHeaderTimeout) {
  start(shortTimeouts());
  // First request of a connection.
  auto client = connect();
  const auto first = trickleHeader(*client);
  ASSERT_TRUE(first) << "a header arriving line by line kept the connection open";
  EXPECT_GE(first->count(), 250);
  EXPECT_LT(first->count(), 1500);

  // A later request on a kept-alive connection: the clock starts with its first byte, not
  // when the previous reply went out.
  client = connect();
  ASSERT_TRUE(client->send(get("/")));
  ASSERT_TRUE(client->read());
  std::this_thread::sleep_for(400ms);  // idle longer than the header timeout
  const auto later = trickleHeader(*client);
  ASSERT_TRUE(later);
  EXPECT_GE(later->count(), 250);
  EXPECT_LT(later->count(), 1500);
  EXPECT_EQ(seen().size(), 1u);
}

TEST_P(HttpServerTest, SilentConnectionsAndSlowBodiesAreClosed) {
  start(shortTimeouts());
  // Nothing sent: closed at the header timeout.
  auto silent = connect();
  auto begin = SteadyClock::now();
  EXPECT_TRUE(silent->closedWithin(3s));
  EXPECT_GE(SteadyClock::now() - begin, 250ms);

  // Header at once, body a byte every 50 ms: closed at the request timeout.
  auto slow = connect();
  begin = SteadyClock::now();
  ASSERT_TRUE(slow->send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n"));
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) closed = !slow->send("x") || slow->closedWithin(50ms);
  EXPECT_TRUE(closed);
  EXPECT_GE(SteadyClock::now() - begin, 550ms);
  EXPECT_TRUE(seen().empty());
}

TEST_P(HttpServerTest, IdleKeepAliveConnectionIsClosedAtTheIdleTimeout) {
  start(shortTimeouts());
  auto client = connect();
  ASSERT_TRUE(client->send(get("/")));
  ASSERT_TRUE(client->read());
  const auto begin = SteadyClock::now();
  EXPECT_TRUE(client->closedWithin(4s));
  EXPECT_GE(SteadyClock::now() - begin, 900ms);
}

TEST_P(HttpServerTest, ReaderThatStallsIsCutOffAtTheWriteTimeout) {
  constexpr std::size_t kSize = 32u << 20;
  start(shortTimeouts(), [](const Request&, Response& response) { response.body.assign(kSize, 'x'); });
  auto client = connect();
  // A small receive buffer of its own, so that the kernel holds far less than the reply: Linux
  // grows a loopback receive buffer up to tcp_rmem's maximum (32 MiB on some machines).
  ErrorCode ec;
  client->socket().set_option(asio::socket_base::receive_buffer_size(64 * 1024), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(waitForConnections(1));
  ASSERT_TRUE(client->send(get("/")));
  // Nothing is read until the server has given up on the write, however late its timer fires on
  // a busy machine: reading earlier would let the whole reply through.
#ifndef _WIN32
  const auto end = SteadyClock::now() + 20s;
  while (server_->connectionCount() != 0 && SteadyClock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->connectionCount(), 0u) << "the server still writes to a reader that stalls";
#else
  // Wine never completes a write that was pending when its socket was closed, so the connection
  // stays counted there: the reader waits a fixed while instead.
  std::this_thread::sleep_for(2s);
#endif
  EXPECT_TRUE(client->closedWithin(5s));
  EXPECT_LT(client->receivedWhileWaiting(), kSize);
}

// ---- Limits ---------------------------------------------------------------------------------

TEST_P(HttpServerTest, HeaderLargerThanTheLimitGets431) {
  ServerOptions options;
  options.headerLimit = 1024;
  start(options);
  struct Case {
    std::size_t padding;
    int status;
  };
  const Case cases[] = {{800, 200}, {2000, 431}, {200000, 431}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padding);
    auto client = connect();
    // The large case may be refused before it is all written.
    client->send(get("/", "X-Pad: " + std::string(c.padding, 'p') + "\r\n"));
    const auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(reply->header(http::field::connection), "close");
      EXPECT_TRUE(client->closedWithin(3s));
    }
  }
  EXPECT_EQ(seen().size(), 1u);
}

TEST_P(HttpServerTest, BodyLongerThanTheLimitIsCutAndEndsTheConnection) {
  ServerOptions options;
  options.bodyLimit = 100;
  start(options);
  std::string chunked = "POST /c HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "64\r\n" + std::string(100, static_cast<char>('a' + i)) + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string raw;
    std::string body;  // as the handler sees it
    bool tooLarge;
  };
  const Case cases[] = {
      {"exactly the limit", post("/", std::string(100, 'e')), std::string(100, 'e'), false},
      {"one byte over", post("/", std::string(100, 'o') + "!"), std::string(100, 'o'), true},
      {"far over", post("/", std::string(200000, 'f')), std::string(100, 'f'), true},
      {"chunked over", chunked, std::string(100, 'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = seen().size();
    auto client = connect();
    ASSERT_TRUE(client->send(c.raw));
    const auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const auto all = seen();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().body, c.body);
    EXPECT_EQ(all.back().bodyTooLarge, c.tooLarge);
    if (c.tooLarge) {
      EXPECT_EQ(reply->header(http::field::connection), "close");
      EXPECT_TRUE(client->closedWithin(3s));
    } else {
      EXPECT_FALSE(reply->has("Connection"));
    }
  }
}

TEST_P(HttpServerTest, DeclaredLengthOverTheLimitIsNotWaitedFor) {
  ServerOptions options;
  options.bodyLimit = 10;
  start(options);
  auto client = connect();
  // Announces a megabyte but sends only the limit: the handler still runs at once.
  ASSERT_TRUE(client->send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 1000000\r\n\r\n0123456789"));
  const auto reply = client->read(3s);
  ASSERT_TRUE(reply);
  const auto all = seen();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].bodyTooLarge);
  EXPECT_EQ(all[0].body, "0123456789");
}

// ---- TLS ------------------------------------------------------------------------------------

// A client context that offers only TLS 1.1, with the security level that still allows it.
ssl::context tls11Client() {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_security_level(native, 0);
  SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(native, TLS1_1_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_1_VERSION);
  return context;
}

// Whether this OpenSSL can negotiate TLS 1.1 at all: a TLS 1.1 client against an in-memory
// server that allows it.
bool tls11Available() {
  ssl::context clientContext = tls11Client();
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_security_level(server, 0);
  SSL_CTX_set_cipher_list(server, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(server, TLS1_1_VERSION);
  BIO* certBio = BIO_new_mem_buf(certificate().certificatePem.data(), static_cast<int>(certificate().certificatePem.size()));
  BIO* keyBio = BIO_new_mem_buf(certificate().privateKeyPem.data(), static_cast<int>(certificate().privateKeyPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(server, cert);
  SSL_CTX_use_PrivateKey(server, key);
  SSL* s = SSL_new(server);
  SSL* c = SSL_new(clientContext.native_handle());
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
  SSL_set_bio(c, clientEnd, clientEnd);
  SSL_set_bio(s, serverEnd, serverEnd);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  bool clientDone = false;
  bool serverDone = false;
  for (int i = 0; i < 50 && !(clientDone && serverDone); ++i) {
    if (!clientDone) clientDone = SSL_do_handshake(c) == 1;
    if (!serverDone) serverDone = SSL_do_handshake(s) == 1;
  }
  const bool ok = clientDone && serverDone && SSL_version(c) == TLS1_1_VERSION;
  SSL_free(c);
  SSL_free(s);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  SSL_CTX_free(server);
  ERR_clear_error();
  return ok;
}

TEST_P(HttpServerTest, TlsRequestIsMarkedAndKeptAlive) {
  start(tlsOptions());
  ssl::context context = trustingClient();
  auto client = connect(&context);
  ASSERT_TRUE(client->handshake());
  for (const std::string body : {"one", "two"}) {
    ASSERT_TRUE(client->send(post("/tls", body)));
    const auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, body);
  }
  const auto all = seen();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].tls);
  EXPECT_EQ(all[0].peerIP, "127.0.0.1");
  EXPECT_EQ(all[0].peerAddress, all[1].peerAddress);
}

TEST_P(HttpServerTest, TlsRefusesOldProtocolsPlainTextAndSlowHandshakes) {
  start(tlsOptions());
  // Plain HTTP on the TLS port: no request reaches the handler.
  auto plain = connect();
  plain->send(get("/"));
  EXPECT_TRUE(plain->closedWithin(3s));

  // A TCP connection that never starts the handshake: closed at the header timeout.
  auto silent = connect();
  EXPECT_TRUE(silent->closedWithin(3s));
  EXPECT_TRUE(seen().empty());

  if (!tls11Available()) GTEST_SKIP() << "this OpenSSL cannot negotiate TLS 1.1 at all, so refusing it proves nothing";
  ssl::context old = tls11Client();
  auto client = connect(&old);
  EXPECT_FALSE(client->handshake());
}

TEST(HttpServerCreate, RefusesAnUnusableIdentity) {
  const auto other = test::makeSelfSignedCertificate();
  struct Case {
    std::string name, cert, key;
  };
  const Case cases[] = {
      {"garbage", "not a certificate", "not a key"},
      {"key of another certificate", certificate().certificatePem, other.privateKeyPem},
      {"no key", certificate().certificatePem, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.tls = true;
    options.identity = {c.cert, c.key};
    const auto server = Server::create([](const Request&, Response&) {}, options);
    ASSERT_FALSE(server.ok());
    EXPECT_FALSE(server.error().message().empty());
  }
  ServerOptions good;
  good.tls = true;
  good.identity = {certificate().certificatePem, certificate().privateKeyPem};
  EXPECT_TRUE(Server::create([](const Request&, Response&) {}, good).ok());
}

// ---- Listener -------------------------------------------------------------------------------

TEST(HttpListener, ReportsTheBoundAddressAndPort) {
  auto listener = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_EQ(listener->address(), "127.0.0.1");
  EXPECT_NE(listener->port(), 0);
  EXPECT_EQ(listener->hostPort(), "127.0.0.1:" + std::to_string(listener->port()));

  // The port is taken while the listener is open, and free after close().
  const auto again = Listener::listen("127.0.0.1", listener->port());
  EXPECT_FALSE(again.ok());
  const std::uint16_t port = listener->port();
  listener->close();
  listener->close();
  EXPECT_TRUE(Listener::listen("127.0.0.1", port).ok());

  EXPECT_FALSE(Listener::listen("not-an-address", 0).ok());
  EXPECT_FALSE(Listener::listen("localhost", 0).ok());  // literals only

  auto v6 = Listener::listen("::1", 0);
  if (v6.ok()) {
    EXPECT_EQ(v6->hostPort(), "[::1]:" + std::to_string(v6->port()));
  }
}

TEST(HttpListener, ServeRefusesAClosedListenerAndASecondCall) {
  auto server = Server::create([](const Request&, Response&) {}, {});
  ASSERT_TRUE(server.ok());
  auto closed = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(closed.ok());
  closed->close();
  EXPECT_TRUE((*server)->serve(*closed));
  EXPECT_TRUE((*server)->serve(*closed));  // serve is called once; the second call fails
  EXPECT_FALSE((*server)->shutdown(SteadyClock::now()));
}

// ---- Shutdown -------------------------------------------------------------------------------

TEST(HttpServerShutdown, ServeAfterShutdownReturnsAtOnceWithoutError) {
  auto server = Server::create([](const Request&, Response&) {}, {});
  ASSERT_TRUE(server.ok());
  EXPECT_FALSE((*server)->shutdown(SteadyClock::now()));
  EXPECT_FALSE((*server)->shutdown(SteadyClock::now()));  // idempotent
  auto listener = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  EXPECT_FALSE((*server)->serve(*listener));
}

TEST_P(HttpServerTest, ShutdownClosesIdleConnectionsAndWaitsForARunningHandler) {
  start();
  auto idle = connect();
  ASSERT_TRUE(idle->send(get("/")));
  ASSERT_TRUE(idle->read());
  auto blocked = connect();
  ASSERT_TRUE(blocked->send(get("/block")));
  ASSERT_TRUE(gate_.waitEntered(1));

  auto done = std::async(std::launch::async, [&] { return server_->shutdown(SteadyClock::now() + 10s); });
  EXPECT_TRUE(idle->closedWithin(3s));
  // No longer accepting.
  RawClient late(io_);
  if (late.connect(port_)) {
    EXPECT_TRUE(late.closedWithin(3s));
  }
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);

  gate_.open();
  const auto reply = blocked->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header(http::field::connection), "close");
  EXPECT_FALSE(done.get());
  serveThread_.join();
  EXPECT_FALSE(serveResult_);
  EXPECT_EQ(server_->handlerThreadCount(), 0u);
  EXPECT_EQ(server_->connectionCount(), 0u);
  server_.reset();
}

TEST_P(HttpServerTest, ShutdownDeadlineClosesEverythingThenWaitsForTheHandler) {
  start();
  auto blocked = connect();
  ASSERT_TRUE(blocked->send(get("/block")));
  ASSERT_TRUE(gate_.waitEntered(1));

  auto done = std::async(std::launch::async, [&] { return server_->shutdown(SteadyClock::now() + 300ms); });
  // Past the deadline the connection is closed although its handler still runs...
  EXPECT_TRUE(blocked->closedWithin(3s));
  // ...and shutdown keeps waiting for that handler, since no thread may outlive the server.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  gate_.open();
  const Error result = done.get();
  EXPECT_TRUE(result) << "a deadline that cut off a running request is reported";
  serveThread_.join();
  EXPECT_FALSE(serveResult_);
  EXPECT_EQ(server_->handlerThreadCount(), 0u);
  EXPECT_EQ(server_->connectionCount(), 0u);
  server_.reset();
}

TEST_P(HttpServerTest, ShutdownWithManyConnectionsInEveryState) {
  start();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(connect());
    switch (i % 3) {
      case 0:  // idle keep-alive
        ASSERT_TRUE(clients.back()->send(get("/")));
        ASSERT_TRUE(clients.back()->read());
        break;
      case 1:  // half a request
        ASSERT_TRUE(clients.back()->send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc"));
        break;
      default:  // nothing sent
        break;
    }
  }
  auto blocked = connect();
  ASSERT_TRUE(blocked->send(get("/block")));
  ASSERT_TRUE(gate_.waitEntered(1));
  gate_.open();  // the handler may be anywhere in its reply when shutdown begins
  const Error result = server_->shutdown(SteadyClock::now() + 200ms);
  EXPECT_TRUE(result) << "half-read requests were still running at the deadline";
  serveThread_.join();
  EXPECT_FALSE(serveResult_);
  EXPECT_EQ(server_->connectionCount(), 0u);
  EXPECT_EQ(server_->handlerThreadCount(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c->closedWithin(3s));
  server_.reset();
}

TEST_P(HttpServerTest, DestroyingTheServerWithOpenConnectionsJoinsEverything) {
  start();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back()->send(i % 2 == 0 ? get("/") : "GET / HTTP/1.1\r\n"));
  }
  for (int i = 0; i < 50; i += 2) ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->read());
  server_.reset();  // destructor: shutdown with an immediate deadline
  serveThread_.join();
  EXPECT_FALSE(serveResult_);
  for (auto& c : clients) EXPECT_TRUE(c->closedWithin(3s));
}

}  // namespace
}  // namespace zelt::net
