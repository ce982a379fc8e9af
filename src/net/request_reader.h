// The request side of one HTTP/1.1 connection, without the socket: the connection reads into
// readBuffer(), commits what arrived and calls parse(), which says what to do next.
//
// Every byte of a request counts against one cap: the start line and header, chunk sizes with
// their extensions and line ends, the body and the trailer fields. The cap is the header limit
// plus the body limit plus a small allowance for chunk framing, and the buffer never holds more
// than the current request may still use, so whatever a peer sends, one connection keeps at most
// the cap in memory before the request is refused. The body itself is cut at the body limit (the
// handler sees the cut and refuses it), which is reached before the cap unless the framing is
// unusually wasteful.
//
// The parser is Beast's; on top of it the reader refuses what Beast lets through and HTTP/1.1
// forbids: a missing or repeated Host, and a Transfer-Encoding other than exactly "chunked"
// (a body framed in a way this server does not read would otherwise be taken for the next
// request on the connection).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/http_types.h"

namespace zelt::net::detail {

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
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      declaredLonger_ = length && *length > body_.limit;
      if (length) body_.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.limit)));
      if (declaredLonger_ && body_.limit == 0) stop(ec);
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t used = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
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

    void finish(boost::system::error_code& ec) { ec = {}; }

  private:
    void stop(boost::system::error_code& ec) {
      body_.cut = true;
      ec = boost::beast::http::error::body_limit;
    }

    value_type& body_;
    bool declaredLonger_ = false;
  };
};

class RequestReader {
public:
  // Bytes of chunk framing (sizes, extensions, line ends) and trailer fields a request may carry
  // beyond its header and body limits.
  static constexpr std::size_t kFramingAllowance = 4096;
  // The most one read asks for.
  static constexpr std::size_t kReadSize = 16 * 1024;

  RequestReader(std::size_t headerLimit, std::size_t bodyLimit);

  enum class Step {
    needMore,  // read more bytes into readBuffer()
    header,    // the header is complete (once per request); call parse() again for the rest
    done,      // the request is complete, or its body was cut at the limit
    refused,   // malformed or over a limit: answer refusal() and close the connection
  };

  // Begins the next request of the connection; bytes already buffered (pipelined) belong to it.
  void next();
  // Bytes received and not yet parsed.
  bool hasBuffered() const noexcept { return buffer_.size() > 0; }
  // Room for the next read; never more than the current request may still use, and not empty
  // while parse() asks for more.
  boost::asio::mutable_buffer readBuffer();
  void commit(std::size_t n);
  // A buffer for reads whose bytes are thrown away (the drain before a close).
  boost::asio::mutable_buffer discardBuffer();

  Step parse();

  // After Step::header: the request line and header fields into request (path and query
  // split, the body emptied, bodyTooLarge cleared). The peer fields are left alone.
  void copyHeader(Request& request) const;
  // After Step::done: the body (at most the body limit) and whether it was cut.
  void takeBody(Request& request);

  // About the request whose header has been read.
  bool http10() const;
  bool headRequest() const;
  // An HTTP/1.1 request that asked for "100 Continue" and whose body has not arrived yet.
  bool wantsContinue() const;
  // After Step::done: the connection may carry another request (the body was not cut).
  bool keepAlive() const;

  struct Refusal {
    int status = 400;
    std::string_view body;
  };
  // After Step::refused.
  Refusal refusal() const noexcept { return refusal_; }

  // Bytes the current request has taken so far (parsed and buffered), and their cap.
  std::size_t requestBytes() const noexcept { return parsed_ + buffer_.size(); }
  std::size_t cap() const noexcept { return cap_; }

private:
  using Parser = boost::beast::http::request_parser<LimitedBody>;

  Step refuse(int status, std::string_view body);
  // Checks that Beast leaves to the server; Step::header or Step::refused.
  Step headerStep();

  const std::size_t headerLimit_;
  const std::size_t bodyLimit_;
  const std::size_t cap_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::size_t parsed_ = 0;  // bytes of the current request the parser has taken
  bool headerReported_ = false;
  bool cut_ = false;
  bool refused_ = false;
  Refusal refusal_;
};

// Splits a request target into the decoded path and the raw query (absolute form included).
void splitTarget(std::string_view target, Request& request);

}  // namespace zelt::net::detail
