// HTTP/1.1 server: Asio for the sockets, the Beast parser for requests, responses written by hand.
//
// Threads: `ioThreads` threads run the io_context and do every read, write and timer; a pool of
// handler threads runs the handlers. The fast handler, when there is one, is tried first on the
// I/O thread that parsed the request; only what it declines goes to the pool. A connection is
// owned by shared_ptr: every pending operation, the handler queue and a running handler each
// hold a reference, so a connection lives exactly as long as someone may still touch it. All of
// a connection's socket, timer and state are used only on its strand (the io_context itself when
// there is one I/O thread); the request and response are handed to a handler thread and back
// through the queue mutex and a post to the strand, and nothing else touches them while the
// handler runs.
//
// Deadlines: each connection has one timer and one deadline. Moving the deadline later costs
// nothing (the timer, when it fires early, re-arms itself to the current deadline); only an
// earlier deadline re-arms the timer. At the deadline the socket is closed, which ends every
// pending operation of the connection.

#include "net/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <openssl/ssl.h>

#include "net/fd_limit.h"
#include "net/listener.h"

namespace zelt::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using ErrorCode = boost::system::error_code;

void notFound(Response& response) {
  response.status = 404;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body = "404 page not found\n";
}

namespace {

constexpr TimePoint kNoDeadline = TimePoint::max();
// After a response that ends the connection, unread request bytes are drained for a moment
// before the close, so that the peer is not sent a reset that could destroy the response.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;

// ---- Request body that keeps at most `limit` bytes ------------------------------------------

// Beast body type: stores up to `limit` bytes and then stops the parser with body_limit, marking
// the body as cut. A declared Content-Length above the limit stops it as soon as `limit` bytes
// are in, so no more than the limit is waited for.
struct LimitedBody {
  struct value_type {
    std::string data;
    std::size_t limit = 0;
    bool cut = false;
  };

  class reader {
  public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, ErrorCode& ec) {
      ec = {};
      declaredLonger_ = length && *length > body_.limit;
      if (length) body_.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.limit)));
      if (declaredLonger_ && body_.limit == 0) stop(ec);
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, ErrorCode& ec) {
      ec = {};
      std::size_t used = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        const std::size_t take = std::min(body_.limit - body_.data.size(), b.size());
        body_.data.append(static_cast<const char*>(b.data()), take);
        used += take;
        if (take < b.size()) {
          stop(ec);
          return used;
        }
      }
      if (declaredLonger_ && body_.data.size() == body_.limit) stop(ec);
      return used;
    }

    void finish(ErrorCode& ec) { ec = {}; }

  private:
    void stop(ErrorCode& ec) {
      body_.cut = true;
      ec = http::error::body_limit;
    }

    value_type& body_;
    bool declaredLonger_ = false;
  };
};

using RequestParser = http::request_parser<LimitedBody>;

// ---- Small text helpers ---------------------------------------------------------------------

void appendNumber(std::string& out, std::uint64_t n) {
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  out.append(buf.data(), r.ptr);
}

void append2(std::string& out, unsigned n) {
  out.push_back(static_cast<char>('0' + n / 10));
  out.push_back(static_cast<char>('0' + n % 10));
}

// The Date header value ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once per second per thread.
std::string_view httpDate() {
  using namespace std::chrono;
  thread_local std::int64_t cachedSecond = -1;
  thread_local std::string cached;
  const auto now = floor<seconds>(system_clock::now());
  const std::int64_t second = now.time_since_epoch().count();
  if (second != cachedSecond) {
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> time{now - day};
    cached.clear();
    cached += kDays[weekday{day}.c_encoding()];
    cached += ", ";
    append2(cached, static_cast<unsigned>(ymd.day()));
    cached += ' ';
    cached += kMonths[static_cast<unsigned>(ymd.month()) - 1];
    cached += ' ';
    appendNumber(cached, static_cast<std::uint64_t>(static_cast<int>(ymd.year())));
    cached += ' ';
    append2(cached, static_cast<unsigned>(time.hours().count()));
    cached += ':';
    append2(cached, static_cast<unsigned>(time.minutes().count()));
    cached += ':';
    append2(cached, static_cast<unsigned>(time.seconds().count()));
    cached += " GMT";
    cachedSecond = second;
  }
  return cached;
}

// The characters of a field name (RFC 9110 "tchar"): visible ASCII except the separators.
constexpr std::array<bool, 256> kNameChars = [] {
  std::array<bool, 256> table{};
  for (int c = '!'; c < 127; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("():,;\"/[]?={}\\<>@")) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return kNameChars[static_cast<unsigned char>(c)]; });
}

// Field values must not end the header line: CR, LF and NUL become spaces. This runs for every
// field of every response, hence the search for the rare bad character before any copying.
void appendFieldValue(std::string& out, std::string_view value) {
  const bool clean = value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos &&
                     value.find('\0') == std::string_view::npos;
  if (clean) {
    out.append(value);
    return;
  }
  for (const char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Splits the request target into the decoded path and the raw query.
void splitTarget(std::string_view target, Request& request) {
  // Absolute form ("http://host/path?q"): only the path and query matter here.
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() && equalFold(target.substr(0, scheme.size()), scheme)) {
      const auto slash = target.find('/', scheme.size());
      const auto question = target.find('?', scheme.size());
      const auto start = std::min(slash, question);
      target = start == std::string_view::npos ? std::string_view("/") : target.substr(start);
      break;
    }
  }
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  // assign() keeps the strings' buffers from the connection's previous request.
  if (path.find('%') == std::string_view::npos) {
    request.path.assign(path);
  } else {
    request.path = percentDecode(path, false);
  }
  if (question == std::string_view::npos) {
    request.rawQuery.clear();
  } else {
    request.rawQuery.assign(target.substr(question + 1));
  }
}

std::string endpointText(const tcp::endpoint& endpoint, std::string& ip) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  ip = address.to_string();
  std::string text = address.is_v6() ? "[" + ip + "]:" : ip + ":";
  appendNumber(text, endpoint.port());
  return text;
}

bool temporaryAcceptError(const ErrorCode& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::would_block || ec == asio::error::interrupted ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error;
}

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

class Connection;

// ---- Handler threads ------------------------------------------------------------------------

// Threads that run handlers; requests wait for them in a FIFO queue. Waiting threads are woken
// once per pass of the event loop rather than per request: submit() only posts a wake-up to the
// io_context, which runs after the other completions that are ready, so one wake-up (and one
// context switch) serves every request parsed in that pass. A new thread starts when there is none, or when the oldest queued request
// has waited longer than kStall because every thread is busy (slow or blocked handlers), up to
// the cap; a timer on the io_context makes that check while requests wait. Fast handlers thus
// stay on one or two threads (starting a thread for every momentary backlog would leave dozens
// of threads taking turns on the CPU), while a request behind blocked handlers waits at most
// about kStall for a thread of its own. A thread idle for `idleExit` ends; ended threads are
// joined by the next start or at shutdown, so every thread is joined before the pool goes away.
class HandlerPool {
public:
  static constexpr std::chrono::milliseconds kStall{2};

  HandlerPool(asio::io_context& io, std::size_t maxThreads, std::chrono::milliseconds idleExit)
      : io_(io), max_(std::max<std::size_t>(1, maxThreads)), idleExit_(idleExit), stallTimer_(io) {}
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool() { stopAndJoin(); }

  void submit(std::shared_ptr<Connection> job);
  // Forgets queued requests that no thread has started (their connections are being closed).
  void dropQueued();
  // Lets running handlers finish, then joins every thread. Later submissions are dropped.
  void stopAndJoin();
  std::size_t threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

private:
  struct Job {
    std::shared_ptr<Connection> connection;
    TimePoint queued;
  };

  void work(std::uint64_t id);
  void startThreadLocked();
  void armStallCheckLocked();
  void onStallCheck();
  void wakeWaiting();

  asio::io_context& io_;
  const std::size_t max_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mutex_;  // guards everything below, the timer included
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::unordered_map<std::uint64_t, std::thread> threads_;
  std::vector<std::thread> ended_;
  std::size_t idle_ = 0;         // threads waiting for a request
  std::size_t wakesPending_ = 0;  // of those, already woken but not yet running
  std::uint64_t nextId_ = 0;
  bool stopping_ = false;
  asio::steady_timer stallTimer_;
  bool stallArmed_ = false;
  bool wakePosted_ = false;
};

}  // namespace

// ---- Listener -------------------------------------------------------------------------------

// The socket belongs to no io_context until a server assigns it to its own (see net/listener.h).
struct Listener::Impl {
  detail::NativeSocket socket = detail::invalidSocket();
  tcp::endpoint bound;
  std::string address;
  std::uint16_t port = 0;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() { close(); }

Result<Listener> Listener::listen(const std::string& address, std::uint16_t port) {
  std::string shown = address.find(':') != std::string::npos ? "[" + address + "]:" : address + ":";
  appendNumber(shown, port);
  ErrorCode ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return Error("无效的监听地址 " + shown);
  auto impl = std::make_unique<Impl>();
  impl->socket = detail::openListenSocket(tcp::endpoint(ip, port), reuseListenAddress(), impl->bound, ec);
  if (ec) return Error("无法监听 " + shown + "：" + ec.message());
  impl->address = impl->bound.address().to_string();
  impl->port = impl->bound.port();
  return Listener(std::move(impl));
}

const std::string& Listener::address() const noexcept {
  static const std::string empty;
  return impl_ ? impl_->address : empty;
}

std::uint16_t Listener::port() const noexcept { return impl_ ? impl_->port : 0; }

std::string Listener::hostPort() const {
  const std::string& a = address();
  std::string text = a.find(':') != std::string::npos ? "[" + a + "]:" : a + ":";
  appendNumber(text, port());
  return text;
}

void Listener::close() {
  if (!impl_) return;
  detail::closeListenSocket(std::exchange(impl_->socket, detail::invalidSocket()));
}

// ---- Server state shared by connections -----------------------------------------------------

struct Server::Impl {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)) {}

  // Everything a connection touches is declared before the io_context, so that handlers the
  // io_context still holds when it is destroyed find it alive.
  const Handler handler;
  const ServerOptions options;
  std::optional<asio::ssl::context> tls;
  std::atomic<bool> closing{false};

  // Open connections, for the cap, idle eviction and shutdown.
  mutable std::mutex registryMutex;
  std::condition_variable registryChanged;
  std::list<std::weak_ptr<Connection>> connections;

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

  asio::io_context io{static_cast<int>(std::max<std::size_t>(1, options.ioThreads))};
  // With one I/O thread the io_context is already a strand; more threads need real strands.
  asio::any_io_executor newExecutor() {
    if (options.ioThreads <= 1) return io.get_executor();
    return asio::make_strand(io);
  }
  // After the io_context (its timer) and before it in destruction (its queued connections).
  HandlerPool pool{io, options.maxHandlerThreads, options.handlerIdleTimeout};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{newExecutor()};
  asio::steady_timer acceptRetry{acceptor.get_executor()};
  std::chrono::milliseconds acceptBackoff{0};
  std::vector<std::thread> ioThreads;

  void startAccept();
  void onAccept(const ErrorCode& ec, tcp::socket socket);
  void endAccept(Error error);
  void admit(tcp::socket socket);
  std::shared_ptr<Connection> oldestIdle();
  std::vector<std::shared_ptr<Connection>> snapshot();
  // Waits until no connection is open or the deadline passes; true when none is open.
  bool waitForNoConnections(TimePoint deadline);
  bool anyBusy();
};

namespace {

// ---- Connection -----------------------------------------------------------------------------

enum class Phase { Handshake, Idle, Reading, Handling, Writing, Lingering, Closed };

// The part of a connection that the server and the handler threads see.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  explicit Connection(Server::Impl& server) : server_(server) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() {
    if (!registered_) return;
    std::lock_guard lock(server_.registryMutex);
    server_.connections.erase(entry_);
    server_.registryChanged.notify_all();
  }

  void setRegistryEntry(std::list<std::weak_ptr<Connection>>::iterator entry) {
    entry_ = entry;
    registered_ = true;
  }

  virtual void start() = 0;
  // Closes the connection if it waits for its first byte or between requests (shutdown).
  virtual void closeIfIdle() = 0;
  // Closes the connection if it waits between requests (eviction for a new connection).
  virtual void evictIfIdle() = 0;
  virtual void forceClose() = 0;

  // Steady-clock nanoseconds since this connection began to wait for its next request after a
  // previous one; zero when it is not such an idle keep-alive connection.
  std::int64_t idleSince() const noexcept { return idleSince_.load(std::memory_order_relaxed); }
  // A request is being read, handled or answered.
  bool busy() const noexcept { return busy_.load(std::memory_order_relaxed); }

  // Runs on a handler thread.
  void runHandler() {
    bool failed = false;
    try {
      server_.handler(request_, response_);
    } catch (...) {
      failed = true;
    }
    if (failed) internalError();
    serializeResponse();
    afterHandler();
  }

protected:
  virtual void afterHandler() = 0;

  // Runs the fast handler, if there is one, on the I/O thread; true when it answered (the
  // response is then serialized). A declined request leaves a fresh response for the handler.
  bool runFastHandler() {
    const FastHandler& fast = server_.options.fastHandler;
    if (!fast) return false;
    bool answered = false;
    try {
      answered = fast(request_, response_);
    } catch (...) {
      internalError();
      answered = true;
    }
    if (!answered) {
      resetResponse();
      return false;
    }
    serializeResponse();
    return true;
  }

  void resetResponse() {
    response_.status = 200;
    response_.headers = Headers();
    response_.body.clear();
  }

  void internalError() {
    response_ = Response{};
    response_.status = 500;
    response_.headers.set("Content-Type", "text/plain; charset=utf-8");
    response_.headers.set("X-Content-Type-Options", "nosniff");
    response_.body = "500 internal server error\n";
    closeAfter_ = true;
  }

  // Writes the status line and header of response_ into head_, deciding closeAfter_.
  void serializeResponse() {
    using namespace std::string_view_literals;  // literals without a strlen each
    Response& r = response_;
    if (r.status < 100 || r.status > 999) r.status = 500;
    const bool withBody = bodyAllowed(r.status);
    if (!withBody) r.body.clear();
    const std::size_t contentLength = r.body.size();
    if (headRequest_) r.body.clear();  // a HEAD reply announces the length of the GET reply
    if (server_.closing.load(std::memory_order_relaxed)) closeAfter_ = true;

    head_.clear();
    head_ += "HTTP/1.1 "sv;
    appendNumber(head_, static_cast<unsigned>(r.status));
    head_ += ' ';
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(r.status));
    head_ += reason == "<unknown-status>" ? std::string_view("Unknown") : reason;
    head_ += "\r\n"sv;
    bool hasDate = false;
    for (const auto& [name, value] : r.headers.fields()) {
      if (!validFieldName(name) || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) continue;
      if (equalFold(name, "Connection")) {
        if (equalFold(value, "close")) closeAfter_ = true;
        continue;
      }
      if (equalFold(name, "Date")) hasDate = true;
      head_ += name;
      head_ += ": "sv;
      appendFieldValue(head_, value);
      head_ += "\r\n"sv;
    }
    if (withBody) {
      head_ += "Content-Length: "sv;
      appendNumber(head_, contentLength);
      head_ += "\r\n"sv;
    }
    if (!hasDate) {
      head_ += "Date: "sv;
      head_ += httpDate();
      head_ += "\r\n"sv;
    }
    if (closeAfter_) {
      head_ += "Connection: close\r\n"sv;
    } else if (http10_) {
      head_ += "Connection: keep-alive\r\n"sv;
    }
    head_ += "\r\n"sv;
  }

  Server::Impl& server_;
  Request request_;
  Response response_;
  std::string head_;
  bool closeAfter_ = false;
  bool http10_ = false;
  bool headRequest_ = false;
  std::atomic<std::int64_t> idleSince_{0};
  std::atomic<bool> busy_{false};

private:
  std::list<std::weak_ptr<Connection>>::iterator entry_;
  bool registered_ = false;
};

template <class Stream>
class StreamConnection final : public Connection {
public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  template <class... StreamArgs>
  StreamConnection(Server::Impl& server, std::string peerAddress, std::string peerIP, StreamArgs&&... streamArgs)
      : Connection(server), stream_(std::forward<StreamArgs>(streamArgs)...), timer_(stream_.get_executor()) {
    request_.peerAddress = std::move(peerAddress);
    request_.peerIP = std::move(peerIP);
    request_.tls = kTls;
  }

  void start() override {
    asio::post(stream_.get_executor(), [self = selfPtr()] { self->begin(); });
  }
  void closeIfIdle() override {
    asio::post(stream_.get_executor(), [self = selfPtr()] {
      if (self->phase_ == Phase::Idle || self->phase_ == Phase::Handshake) self->closeNow();
    });
  }
  void evictIfIdle() override {
    asio::post(stream_.get_executor(), [self = selfPtr()] {
      if (self->phase_ == Phase::Idle && !self->firstRequest_) self->closeNow();
    });
  }
  void forceClose() override {
    asio::post(stream_.get_executor(), [self = selfPtr()] { self->closeNow(); });
  }

private:
  std::shared_ptr<StreamConnection> selfPtr() {
    return std::static_pointer_cast<StreamConnection>(shared_from_this());
  }
  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }
  const ServerOptions& options() const { return server_.options; }

  // -- deadline --

  // Makes sure the timer fires no later than deadline_ (an earlier firing re-arms itself).
  void armTimer() {
    if (deadline_ == kNoDeadline || (timerPending_ && timerAt_ <= deadline_)) return;
    timerAt_ = deadline_;
    timerPending_ = true;
    timer_.expires_at(deadline_);  // cancels a later wait, whose handler then sees a stale generation
    timer_.async_wait([self = selfPtr(), generation = ++timerGeneration_](const ErrorCode&) {
      self->onTimer(generation);
    });
  }

  void onTimer(std::uint64_t generation) {
    if (generation != timerGeneration_) return;
    timerPending_ = false;
    if (phase_ == Phase::Closed || deadline_ == kNoDeadline) return;
    if (SteadyClock::now() >= deadline_) {
      closeNow();
      return;
    }
    armTimer();
  }

  // -- reading --

  void begin() {
    if (server_.closing.load()) {
      closeNow();
      return;
    }
    start_ = SteadyClock::now();
    if constexpr (kTls) {
      phase_ = Phase::Handshake;
      deadline_ = start_ + options().headerTimeout;
      armTimer();
      stream_.async_handshake(asio::ssl::stream_base::server, [self = selfPtr()](const ErrorCode& ec) {
        if (self->phase_ == Phase::Closed) return;
        if (ec) {
          self->closeNow();
          return;
        }
        self->start_ = SteadyClock::now();
        self->nextRequest();
      });
    } else {
      nextRequest();
    }
  }

  void nextRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options().headerLimit, UINT32_MAX)));
    parser_->body_limit(boost::none);
    parser_->eager(true);
    parser_->get().body().limit = options().bodyLimit;
    headerSeen_ = false;
    continueSent_ = false;
    closeAfter_ = false;
    resetResponse();

    if (buffer_.size() > 0) {  // pipelined: the next request is already here
      beginRequest(SteadyClock::now());
      parse();
      return;
    }
    phase_ = Phase::Idle;
    busy_.store(false, std::memory_order_relaxed);
    if (firstRequest_) {
      // The first request's clock starts with the connection (after the TLS handshake).
      deadline_ = std::min(start_ + options().headerTimeout, start_ + options().requestTimeout);
    } else {
      const auto now = SteadyClock::now();
      deadline_ = now + options().idleTimeout;
      idleSince_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    readMore();
  }

  // The first byte of a request has arrived at `begin`.
  void beginRequest(TimePoint begin) {
    if (firstRequest_) begin = start_;
    phase_ = Phase::Reading;
    busy_.store(true, std::memory_order_relaxed);
    idleSince_.store(0, std::memory_order_relaxed);
    requestDeadline_ = begin + options().requestTimeout;
    deadline_ = std::min(begin + options().headerTimeout, requestDeadline_);
  }

  void readMore() {
    armTimer();
    stream_.async_read_some(buffer_.prepare(kReadSize), [self = selfPtr()](const ErrorCode& ec, std::size_t n) {
      self->onRead(ec, n);
    });
  }

  void onRead(const ErrorCode& ec, std::size_t n) {
    if (phase_ == Phase::Closed) return;
    if (ec) {  // end of stream, reset, or closed at the deadline
      closeNow();
      return;
    }
    buffer_.commit(n);
    if (phase_ == Phase::Idle) beginRequest(SteadyClock::now());
    parse();
  }

  // Feeds buffered bytes to the parser until the request is complete or more bytes are needed.
  void parse() {
    ErrorCode ec;
    while (buffer_.size() > 0) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) break;
      if (parser_->is_header_done() && !headerSeen_ && !onHeader()) return;
      if (parser_->is_done()) {
        dispatch();
        return;
      }
      if (used == 0) break;
    }
    if (ec) {
      onParseError(ec);
      return;
    }
    if (parser_->is_header_done() && !headerSeen_ && !onHeader()) return;
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    readMore();
  }

  // Copies the header into request_; false when parsing stops here (a reply is on its way).
  bool onHeader(bool mayContinue = true) {
    headerSeen_ = true;
    const auto& message = parser_->get();
    request_.method.assign(message.method_string());
    request_.target.assign(message.target());
    splitTarget(request_.target, request_);
    request_.headers = Headers();
    int hosts = 0;
    for (const auto& field : message) {
      request_.headers.add(std::string(field.name_string()), std::string(field.value()));
      if (field.name() == http::field::host) ++hosts;
    }
    request_.host.assign(message[http::field::host]);
    request_.body.clear();
    request_.bodyTooLarge = false;
    http10_ = message.version() < 11;
    headRequest_ = message.method() == http::verb::head;
    deadline_ = requestDeadline_;

    if ((!http10_ && hosts != 1) || hosts > 1) {
      replyError(400, "400 Bad Request: missing or repeated Host header\n");
      return false;
    }
    if (mayContinue && !http10_ && !parser_->is_done() && !continueSent_ &&
        equalFold(message[http::field::expect], "100-continue")) {
      continueSent_ = true;
      armTimer();
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = selfPtr()](const ErrorCode& ec, std::size_t) {
                          if (self->phase_ == Phase::Closed) return;
                          if (ec) {
                            self->closeNow();
                            return;
                          }
                          self->parse();
                        });
      return false;
    }
    return true;
  }

  void onParseError(const ErrorCode& ec) {
    if (ec == http::error::body_limit && parser_->is_header_done() && parser_->get().body().cut) {
      if (!headerSeen_ && !onHeader(false)) return;
      request_.bodyTooLarge = true;
      dispatch();
      return;
    }
    if (ec == http::error::header_limit) {
      replyError(431, "431 Request Header Fields Too Large\n");
    } else {
      replyError(400, "400 Bad Request\n");
    }
  }

  // Answers a request that never reaches the handler, then closes.
  void replyError(int status, std::string_view body) {
    phase_ = Phase::Handling;
    busy_.store(true, std::memory_order_relaxed);
    response_ = Response{};
    response_.status = status;
    response_.headers.set("Content-Type", "text/plain; charset=utf-8");
    response_.body.assign(body);
    closeAfter_ = true;
    headRequest_ = false;
    http10_ = false;
    serializeResponse();
    writeResponse();
  }

  void dispatch() {
    phase_ = Phase::Handling;
    deadline_ = kNoDeadline;
    auto& message = parser_->get();
    request_.body = std::move(message.body().data);
    closeAfter_ = !parser_->keep_alive() || request_.bodyTooLarge;
    if (runFastHandler()) {
      writeResponse();
      return;
    }
    server_.pool.submit(shared_from_this());
  }

  // -- writing --

  void afterHandler() override {
    asio::post(stream_.get_executor(), [self = selfPtr()] { self->writeResponse(); });
  }

  void writeResponse() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Writing;
    deadline_ = SteadyClock::now() + options().writeTimeout;
    armTimer();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(response_.body)};
    asio::async_write(stream_, buffers, [self = selfPtr()](const ErrorCode& ec, std::size_t) {
      self->onWritten(ec);
    });
  }

  void onWritten(const ErrorCode& ec) {
    if (phase_ == Phase::Closed) return;
    if (ec) {
      closeNow();
      return;
    }
    firstRequest_ = false;
    if (closeAfter_ || server_.closing.load()) {
      linger();
      return;
    }
    nextRequest();
  }

  // -- closing --

  // Sends FIN and drains what the peer still sends for a moment, then closes.
  void linger() {
    phase_ = Phase::Lingering;
    busy_.store(false, std::memory_order_relaxed);
    ErrorCode ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      closeNow();
      return;
    }
    deadline_ = SteadyClock::now() + kLingerTime;
    armTimer();
    buffer_.clear();
    drain();
  }

  void drain() {
    socket().async_read_some(buffer_.prepare(kReadSize), [self = selfPtr()](const ErrorCode& ec, std::size_t n) {
      if (self->phase_ == Phase::Closed) return;
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) {
        self->closeNow();
        return;
      }
      self->drain();
    });
  }

  void closeNow() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    busy_.store(false, std::memory_order_relaxed);
    idleSince_.store(0, std::memory_order_relaxed);
    deadline_ = kNoDeadline;
    ErrorCode ec;
    socket().close(ec);
    ++timerGeneration_;
    timer_.cancel();
  }

  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::Handshake;
  TimePoint start_{};
  TimePoint requestDeadline_{};
  TimePoint deadline_ = kNoDeadline;
  TimePoint timerAt_{};
  bool timerPending_ = false;
  std::uint64_t timerGeneration_ = 0;
  bool firstRequest_ = true;
  bool headerSeen_ = false;
  bool continueSent_ = false;
  std::size_t drained_ = 0;
};

// ---- HandlerPool ----------------------------------------------------------------------------

void HandlerPool::submit(std::shared_ptr<Connection> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // dropped: the connection closes when its last reference goes
    queue_.push_back(Job{std::move(job), SteadyClock::now()});
    if (idle_ > wakesPending_) {
      if (!wakePosted_) {
        wakePosted_ = true;
        asio::post(io_, [this] { wakeWaiting(); });
      }
    } else if (threads_.empty()) {
      startThreadLocked();
      if (threads_.empty()) armStallCheckLocked();  // could not start one: retry while it waits
    } else {
      armStallCheckLocked();
    }
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void HandlerPool::wakeWaiting() {
  std::size_t wakes = 0;
  {
    std::lock_guard lock(mutex_);
    wakePosted_ = false;
    if (idle_ > wakesPending_) wakes = std::min(queue_.size(), idle_ - wakesPending_);
    wakesPending_ += wakes;
    if (queue_.size() > wakes && !stopping_ && !threads_.empty()) armStallCheckLocked();
  }
  for (std::size_t i = 0; i < wakes; ++i) wake_.notify_one();
}

void HandlerPool::startThreadLocked() {
  if (threads_.size() >= max_) return;
  const std::uint64_t id = nextId_++;
  try {
    threads_.emplace(id, std::thread([this, id] { work(id); }));
  } catch (const std::system_error&) {
    // No thread now; the stall check tries again while requests wait.
  }
}

void HandlerPool::armStallCheckLocked() {
  if (stallArmed_ || stopping_) return;
  stallArmed_ = true;
  stallTimer_.expires_after(kStall);
  stallTimer_.async_wait([this](const ErrorCode&) { onStallCheck(); });
}

void HandlerPool::onStallCheck() {
  std::vector<std::thread> ended;
  bool wakeAll = false;
  {
    std::lock_guard lock(mutex_);
    stallArmed_ = false;
    if (stopping_ || queue_.empty()) return;
    if (idle_ > 0) {
      wakeAll = true;  // a lost wake-up; cheap to repair
    } else if (SteadyClock::now() - queue_.front().queued >= kStall || threads_.empty()) {
      startThreadLocked();
    }
    armStallCheckLocked();
    ended.swap(ended_);
  }
  if (wakeAll) wake_.notify_all();
  for (auto& t : ended) t.join();
}

void HandlerPool::dropQueued() {
  std::deque<Job> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(queue_);
}

void HandlerPool::stopAndJoin() {
  std::unordered_map<std::uint64_t, std::thread> running;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stallTimer_.cancel();
    running.swap(threads_);
    ended.swap(ended_);
  }
  wake_.notify_all();
  for (auto& [id, t] : running) t.join();
  for (auto& t : ended) t.join();
  dropQueued();
}

void HandlerPool::work(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      std::shared_ptr<Connection> job = std::move(queue_.front().connection);
      queue_.pop_front();
      lock.unlock();
      job->runHandler();
      job.reset();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const auto status = wake_.wait_for(lock, idleExit_);
    --idle_;
    if (wakesPending_ > 0) --wakesPending_;
    if (status == std::cv_status::timeout && queue_.empty() && !stopping_) break;
  }
  // Hand the thread object to whoever joins next (unless shutdown already took it).
  if (auto it = threads_.find(id); it != threads_.end()) {
    ended_.push_back(std::move(it->second));
    threads_.erase(it);
  }
}

}  // namespace

// ---- Server::Impl ---------------------------------------------------------------------------

void Server::Impl::startAccept() {
  acceptor.async_accept(newExecutor(), [this](const ErrorCode& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void Server::Impl::onAccept(const ErrorCode& ec, tcp::socket socket) {
  if (closing.load() || ec == asio::error::operation_aborted) {
    ErrorCode ignored;
    socket.close(ignored);
    endAccept(Error());
    return;
  }
  if (ec) {
    if (!temporaryAcceptError(ec)) {
      endAccept(Error("接受连接失败：" + ec.message()));
      return;
    }
    // Out of descriptors or similar: wait a little and try again, backing off up to a second.
    acceptBackoff = std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(acceptBackoff * 2, std::chrono::milliseconds(5)),
                                                        std::chrono::milliseconds(1000));
    acceptRetry.expires_after(acceptBackoff);
    acceptRetry.async_wait([this](const ErrorCode&) {
      if (closing.load()) {
        endAccept(Error());
        return;
      }
      startAccept();
    });
    return;
  }
  acceptBackoff = std::chrono::milliseconds(0);
  admit(std::move(socket));
  startAccept();
}

void Server::Impl::endAccept(Error error) {
  std::lock_guard lock(stateMutex);
  acceptEnded = true;
  acceptError = std::move(error);
  stateChanged.notify_all();
}

// References taken from the registry are released only after its mutex (a connection's
// destructor takes that mutex), hence the snapshots.
std::shared_ptr<Connection> Server::Impl::oldestIdle() {
  std::shared_ptr<Connection> oldest;
  std::int64_t oldestSince = 0;
  for (auto& c : snapshot()) {
    const std::int64_t since = c->idleSince();
    if (since != 0 && (oldestSince == 0 || since < oldestSince)) {
      oldestSince = since;
      oldest = c;
    }
  }
  return oldest;
}

void Server::Impl::admit(tcp::socket socket) {
  ErrorCode ec;
  socket.set_option(tcp::no_delay(true), ec);
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {  // the peer is already gone
    socket.close(ec);
    return;
  }
  std::string ip;
  std::string address = endpointText(peer, ip);

  // At the cap the keep-alive connection idle the longest makes room; without one, the new
  // connection is closed at once (its socket closes with it here).
  bool full = false;
  {
    std::lock_guard lock(registryMutex);
    full = connections.size() >= std::max<std::size_t>(1, options.maxConnections);
  }
  std::shared_ptr<Connection> victim;
  if (full) {
    victim = oldestIdle();
    if (!victim) return;
  }

  std::shared_ptr<Connection> connection;
  if (tls) {
    connection = std::make_shared<StreamConnection<asio::ssl::stream<tcp::socket>>>(*this, std::move(address),
                                                                                    std::move(ip), std::move(socket), *tls);
  } else {
    connection = std::make_shared<StreamConnection<tcp::socket>>(*this, std::move(address), std::move(ip),
                                                                 std::move(socket));
  }
  {
    std::lock_guard lock(registryMutex);
    connections.push_front(connection);
    connection->setRegistryEntry(connections.begin());
  }
  if (victim) victim->evictIfIdle();
  connection->start();
}

std::vector<std::shared_ptr<Connection>> Server::Impl::snapshot() {
  std::vector<std::shared_ptr<Connection>> all;
  std::lock_guard lock(registryMutex);
  all.reserve(connections.size());
  for (const auto& weak : connections) {
    if (auto c = weak.lock()) all.push_back(std::move(c));
  }
  return all;
}

bool Server::Impl::waitForNoConnections(TimePoint deadline) {
  std::unique_lock lock(registryMutex);
  return registryChanged.wait_until(lock, deadline, [this] { return connections.empty(); });
}

bool Server::Impl::anyBusy() {
  const auto all = snapshot();
  return std::any_of(all.begin(), all.end(), [](const std::shared_ptr<Connection>& c) { return c->busy(); });
}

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
    for (std::size_t i = 0; i < d.options.ioThreads; ++i) d.ioThreads.emplace_back([&d] { d.io.run(); });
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
