// The yardstick for http_trivial_server: the simplest fast keep-alive HTTP/1.1 server on raw
// Asio, one thread, no handler hand-off, no timeouts. It finds the end of each request header
// and answers inline with the same bytes as http_trivial_server's "/ping" (including a Date
// header formatted once per second). Requests with a body are not supported. Prints "port N"
// once listening; ends on SIGINT or SIGTERM.
//   reference_server [port] [reply-bytes]
// With reply-bytes, the body is padded ("pong" and then "x"s up to a final line feed) so that the
// whole reply has that many bytes: a yardstick for routes whose replies are larger than "pong".
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void append2(std::string& out, unsigned n) {
  out.push_back(static_cast<char>('0' + n / 10));
  out.push_back(static_cast<char>('0' + n % 10));
}

std::size_t replyBytes = 0;  // 0: the plain "pong\n" body

// The body that makes a reply with this header `total` bytes long ("pong\n" when no size is set
// or the size is too small).
std::string paddedBody(std::size_t headerBytes, std::size_t total) {
  if (total < headerBytes + 5) return "pong\n";
  std::string body = "pong";
  body.append(total - headerBytes - 5, 'x');
  body.push_back('\n');
  return body;
}

// "HTTP/1.1 200 OK" reply with the current Date, rebuilt once per second.
const std::string& pingReply() {
  using namespace std::chrono;
  static std::int64_t cachedSecond = -1;
  static std::string reply;
  const auto now = floor<seconds>(system_clock::now());
  if (now.time_since_epoch().count() == cachedSecond) return reply;
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{now - day};
  std::string date;
  date += kDays[weekday{day}.c_encoding()];
  date += ", ";
  append2(date, static_cast<unsigned>(ymd.day()));
  date += ' ';
  date += kMonths[static_cast<unsigned>(ymd.month()) - 1];
  date += ' ';
  date += std::to_string(static_cast<int>(ymd.year()));
  date += ' ';
  append2(date, static_cast<unsigned>(time.hours().count()));
  date += ':';
  append2(date, static_cast<unsigned>(time.minutes().count()));
  date += ':';
  append2(date, static_cast<unsigned>(time.seconds().count()));
  date += " GMT";
  const auto head = [&](std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) +
           "\r\nDate: " + date + "\r\n\r\n";
  };
  // The length's digits count towards the header: pad until the size settles.
  std::string body = "pong\n";
  for (int round = 0; round < 4 && replyBytes != 0; ++round) {
    std::string padded = paddedBody(head(body.size()).size(), replyBytes);
    if (padded.size() == body.size()) break;
    body = std::move(padded);
  }
  reply = head(body.size()) + body;
  cachedSecond = now.time_since_epoch().count();
  return reply;
}

class Session : public std::enable_shared_from_this<Session> {
public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}
  void read() {
    socket_.async_read_some(asio::buffer(in_.data() + used_, in_.size() - used_),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              if (!ec) self->onRead(n);
                            });
  }

private:
  void onRead(std::size_t n) {
    used_ += n;
    out_.clear();
    std::string_view data(in_.data(), used_);
    std::size_t consumed = 0;
    for (auto end = data.find("\r\n\r\n"); end != std::string_view::npos; end = data.find("\r\n\r\n", consumed)) {
      consumed = end + 4;
      out_ += pingReply();
    }
    std::copy(in_.begin() + static_cast<std::ptrdiff_t>(consumed), in_.begin() + static_cast<std::ptrdiff_t>(used_),
              in_.begin());
    used_ -= consumed;
    if (used_ == in_.size()) return;  // a header larger than the buffer: drop the connection
    if (out_.empty()) {
      read();
      return;
    }
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        if (!ec) self->read();
                      });
  }

  tcp::socket socket_;
  std::array<char, 8192> in_{};
  std::size_t used_ = 0;
  std::string out_;
};

void accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) return;
    socket.set_option(tcp::no_delay(true));
    std::make_shared<Session>(std::move(socket))->read();
    accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::string_view(argv[1]).size(), port);
  if (argc > 2) std::from_chars(argv[2], argv[2] + std::string_view(argv[2]).size(), replyBytes);
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  accept(acceptor);
  io.run();
  return 0;
}
