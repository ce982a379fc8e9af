#include "net/connection.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/status.hpp>

#include "net/request_reader.h"
#include "net/server_impl.h"

namespace zelt::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using ErrorCode = boost::system::error_code;

namespace {

constexpr TimePoint kNoDeadline = TimePoint::max();
// After a response that ends the connection, unread request bytes are drained for a moment
// before the close, so that the peer is not sent a reset that could destroy the response.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 256 * 1024;

std::int64_t ticks(TimePoint t) { return t.time_since_epoch().count(); }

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

}  // namespace

// ---- Connection -----------------------------------------------------------------------------

Connection::Connection(Server::Impl& server, std::string peerAddress, std::string peerIP, bool tls)
    : server_(server), peerIP_(peerIP) {
  // Waiting from its admission, not from when its strand first runs it: admissions are made one
  // at a time, so the peer's share counts a connection at once and its oldest is the first
  // admitted, whichever I/O thread starts which connection first.
  waitingSince_.store(ticks(SteadyClock::now()), std::memory_order_relaxed);
  request_.peerAddress = std::move(peerAddress);
  request_.peerIP = std::move(peerIP);
  request_.tls = tls;
}

Connection::~Connection() { server_.withdraw(*this); }

void Connection::runHandler() {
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

bool Connection::runFastHandler() {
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

void Connection::resetResponse() {
  response_.status = 200;
  response_.headers = Headers();
  response_.body.clear();
}

void Connection::internalError() {
  response_ = Response{};
  response_.status = 500;
  response_.headers.set("Content-Type", "text/plain; charset=utf-8");
  response_.headers.set("X-Content-Type-Options", "nosniff");
  response_.body = "500 internal server error\n";
  closeAfter_ = true;
}

void Connection::serializeResponse() {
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

// ---- StreamConnection -----------------------------------------------------------------------

namespace {

enum class Phase { Handshake, Idle, Reading, Handling, Writing, Lingering, Closed };

template <class Stream>
class StreamConnection final : public Connection {
public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  template <class... StreamArgs>
  StreamConnection(Server::Impl& server, std::string peerAddress, std::string peerIP, StreamArgs&&... streamArgs)
      : Connection(server, std::move(peerAddress), std::move(peerIP), kTls),
        stream_(std::forward<StreamArgs>(streamArgs)...),
        timer_(stream_.get_executor()),
        reader_(server.options.headerLimit, server.options.bodyLimit) {}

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
      if (self->phase_ == Phase::Idle && !self->firstRequest_) {
        self->closeNow();
      } else {
        self->releaseEviction();
      }
    });
  }
  void evictIfWaiting(std::int64_t since) override {
    asio::post(stream_.get_executor(), [self = selfPtr(), since] {
      if (since != 0 && self->waitingSince() == since && self->phase_ != Phase::Closed) {
        self->closeNow();
      } else {
        self->releaseEviction();
      }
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

  void waitingFrom(TimePoint t) { waitingSince_.store(ticks(t), std::memory_order_relaxed); }
  void notWaiting() { waitingSince_.store(0, std::memory_order_relaxed); }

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
    start_ = SteadyClock::now();  // waiting since its admission (see the constructor)
    if constexpr (kTls) {
      phase_ = Phase::Handshake;
      deadline_ = start_ + options().handshakeTimeout;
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
    reader_.next();
    continueSent_ = false;
    closeAfter_ = false;
    resetResponse();

    if (reader_.hasBuffered()) {  // pipelined: the next request is already here
      beginRequest(SteadyClock::now());
      parse();
      return;
    }
    phase_ = Phase::Idle;
    busy_.store(false, std::memory_order_relaxed);
    if (firstRequest_) {
      // The first request's clock starts with the connection (after the TLS handshake); its
      // first byte must come sooner than a whole header.
      deadline_ = start_ + std::min({options().firstByteTimeout, options().headerTimeout, options().requestTimeout});
    } else {
      const auto now = SteadyClock::now();
      deadline_ = now + options().idleTimeout;
      idleSince_.store(ticks(now), std::memory_order_relaxed);
    }
    readMore();
  }

  // The first byte of a request has arrived at `begin`.
  void beginRequest(TimePoint begin) {
    if (firstRequest_) begin = start_;
    phase_ = Phase::Reading;
    busy_.store(true, std::memory_order_relaxed);
    idleSince_.store(0, std::memory_order_relaxed);
    if (waitingSince() == 0) waitingFrom(begin);
    requestDeadline_ = begin + options().requestTimeout;
    deadline_ = std::min(begin + options().headerTimeout, requestDeadline_);
  }

  void readMore() {
    armTimer();
    stream_.async_read_some(reader_.readBuffer(), [self = selfPtr()](const ErrorCode& ec, std::size_t n) {
      self->onRead(ec, n);
    });
  }

  void onRead(const ErrorCode& ec, std::size_t n) {
    if (phase_ == Phase::Closed) return;
    if (ec) {  // end of stream, reset, or closed at the deadline
      closeNow();
      return;
    }
    reader_.commit(n);
    if (phase_ == Phase::Idle) beginRequest(SteadyClock::now());
    parse();
  }

  // Feeds buffered bytes to the reader until the request is complete, refused, or more bytes
  // are needed.
  void parse() {
    for (;;) {
      switch (reader_.parse()) {
        case RequestReader::Step::needMore:
          readMore();
          return;
        case RequestReader::Step::header:
          if (!onHeader()) return;
          continue;
        case RequestReader::Step::done:
          dispatch();
          return;
        case RequestReader::Step::refused: {
          const RequestReader::Refusal refusal = reader_.refusal();
          replyError(refusal.status, refusal.body);
          return;
        }
      }
    }
  }

  // Copies the header into request_; false when parsing goes on later (after "100 Continue").
  bool onHeader() {
    reader_.copyHeader(request_);
    http10_ = reader_.http10();
    headRequest_ = reader_.headRequest();
    deadline_ = requestDeadline_;
    if (!continueSent_ && reader_.wantsContinue()) {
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

  // Answers a request that never reaches the handler, then closes.
  void replyError(int status, std::string_view body) {
    phase_ = Phase::Handling;
    busy_.store(true, std::memory_order_relaxed);
    notWaiting();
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
    notWaiting();
    reader_.takeBody(request_);
    closeAfter_ = !reader_.keepAlive();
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
    drain();
  }

  void drain() {
    socket().async_read_some(reader_.discardBuffer(), [self = selfPtr()](const ErrorCode& ec, std::size_t n) {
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
    notWaiting();
    deadline_ = kNoDeadline;
    ErrorCode ec;
    socket().close(ec);
    ++timerGeneration_;
    timer_.cancel();
  }

  Stream stream_;
  asio::steady_timer timer_;
  RequestReader reader_;
  Phase phase_ = Phase::Handshake;
  TimePoint start_{};
  TimePoint requestDeadline_{};
  TimePoint deadline_ = kNoDeadline;
  TimePoint timerAt_{};
  bool timerPending_ = false;
  std::uint64_t timerGeneration_ = 0;
  bool firstRequest_ = true;
  bool continueSent_ = false;
  std::size_t drained_ = 0;
};

}  // namespace

std::shared_ptr<Connection> makeConnection(Server::Impl& server, tcp::socket socket, std::string peerAddress,
                                           std::string peerIP) {
  if (server.tls) {
    return std::make_shared<StreamConnection<asio::ssl::stream<tcp::socket>>>(
        server, std::move(peerAddress), std::move(peerIP), std::move(socket), *server.tls);
  }
  return std::make_shared<StreamConnection<tcp::socket>>(server, std::move(peerAddress), std::move(peerIP),
                                                         std::move(socket));
}

}  // namespace zelt::net::detail
