#include "net/request_reader.h"

#include <limits>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

namespace zelt::net::detail {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kBadRequest = "400 Bad Request\n";
constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large\n";
constexpr std::string_view kTooLarge = "400 Bad Request: request too large\n";
constexpr std::string_view kBadHost = "400 Bad Request: missing or repeated Host header\n";
constexpr std::string_view kBadFraming = "400 Bad Request: Transfer-Encoding must end in one chunked\n";
constexpr std::string_view kUnknownCoding = "501 Not Implemented: transfer coding other than chunked\n";

std::size_t saturatingSum(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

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

RequestReader::RequestReader(std::size_t headerLimit, std::size_t bodyLimit)
    : headerLimit_(headerLimit),
      bodyLimit_(bodyLimit),
      cap_(saturatingSum(saturatingSum(headerLimit, bodyLimit), kFramingAllowance)) {
  next();
}

void RequestReader::next() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit_, UINT32_MAX)));
  // The body's own reader enforces the body limit (and marks the cut), so Beast's is off.
  parser_->body_limit(boost::none);
  parser_->eager(true);
  parser_->get().body().limit = bodyLimit_;
  parsed_ = 0;
  headerReported_ = false;
  cut_ = false;
  refused_ = false;
}

boost::asio::mutable_buffer RequestReader::readBuffer() {
  const std::size_t used = requestBytes();
  const std::size_t room = used >= cap_ ? 0 : cap_ - used;
  return buffer_.prepare(std::min(kReadSize, room));
}

void RequestReader::commit(std::size_t n) { buffer_.commit(n); }

boost::asio::mutable_buffer RequestReader::discardBuffer() {
  buffer_.clear();
  return buffer_.prepare(kReadSize);
}

RequestReader::Step RequestReader::refuse(int status, std::string_view body) {
  refused_ = true;
  refusal_ = Refusal{status, body};
  return Step::refused;
}

RequestReader::Step RequestReader::parse() {
  if (refused_) return Step::refused;
  boost::system::error_code ec;
  while (!cut_ && !parser_->is_done() && buffer_.size() > 0) {
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    parsed_ += used;
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec == http::error::body_limit && parser_->is_header_done() && parser_->get().body().cut) {
      ec = {};
      cut_ = true;
      break;
    }
    if (ec) break;
    if (parser_->is_header_done() && !headerReported_) break;  // the header is reported first
    if (used == 0) break;
  }
  if (ec) {
    if (ec == http::error::header_limit && !parser_->is_header_done()) return refuse(431, kHeaderTooLarge);
    return refuse(400, kBadRequest);
  }
  if (parser_->is_header_done() && !headerReported_) return headerStep();
  if (cut_ || parser_->is_done()) return Step::done;
  // More is needed, and the request has used all it may: whatever it is still sending (an
  // endless chunk extension, endless trailers, framing out of all proportion) is refused.
  if (requestBytes() >= cap_) return refuse(parser_->is_header_done() ? 400 : 431,
                                            parser_->is_header_done() ? kTooLarge : kHeaderTooLarge);
  return Step::needMore;
}

RequestReader::Step RequestReader::headerStep() {
  headerReported_ = true;
  const auto& message = parser_->get();
  const bool old = message.version() < 11;

  // HTTP/1.1 needs exactly one Host; HTTP/1.0 may have none. Two could name two different sites.
  int hosts = 0;
  std::vector<std::string_view> codings;
  bool transferEncoding = false;
  for (const auto& field : message) {
    if (field.name() == http::field::host) ++hosts;
    if (field.name() != http::field::transfer_encoding) continue;
    transferEncoding = true;
    std::string_view list = field.value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view item = trimSpaces(list.substr(0, comma));
      if (!item.empty()) codings.push_back(item);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  if ((!old && hosts != 1) || hosts > 1) return refuse(400, kBadHost);

  // The body's framing. Beast reads a chunked body only when "chunked" is the one final coding,
  // and otherwise takes the request to have no body at all: its body bytes would then be read as
  // the next request (request smuggling). So a Transfer-Encoding is accepted only when it is
  // exactly "chunked" (RFC 9112 section 6.1: a final coding other than chunked, or any
  // Transfer-Encoding in HTTP/1.0, is a framing error, and the connection must close); other
  // codings before a final chunked are codings this server does not decode.
  if (transferEncoding) {
    std::size_t chunked = 0;
    for (const std::string_view c : codings) chunked += equalFold(c, "chunked") ? 1 : 0;
    if (old || codings.empty() || !equalFold(codings.back(), "chunked") || chunked != 1 || !parser_->chunked()) {
      return refuse(400, kBadFraming);
    }
    if (codings.size() > 1) return refuse(501, kUnknownCoding);
  }
  return Step::header;
}

void RequestReader::copyHeader(Request& request) const {
  const auto& message = parser_->get();
  request.method.assign(message.method_string());
  request.target.assign(message.target());
  splitTarget(request.target, request);
  request.headers = Headers();
  for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.host.assign(message[http::field::host]);
  request.body.clear();
  request.bodyTooLarge = false;
}

void RequestReader::takeBody(Request& request) {
  request.body = std::move(parser_->get().body().data);
  request.bodyTooLarge = cut_;
}

bool RequestReader::http10() const { return parser_->get().version() < 11; }

bool RequestReader::headRequest() const { return parser_->get().method() == http::verb::head; }

bool RequestReader::wantsContinue() const {
  return !http10() && !cut_ && !parser_->is_done() &&
         equalFold(parser_->get()[http::field::expect], "100-continue");
}

bool RequestReader::keepAlive() const { return !cut_ && parser_->keep_alive(); }

}  // namespace zelt::net::detail
