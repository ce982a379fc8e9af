// Malformed, borderline and hostile requests with what the server must make of them, for the
// request reader on its own and for the real server over a socket. Limits: header 1024 bytes,
// body 100 bytes, so a request may use 1024 + 100 + 4096 bytes in all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelt::test {

inline constexpr std::size_t kTableHeaderLimit = 1024;
inline constexpr std::size_t kTableBodyLimit = 100;
inline constexpr std::size_t kTableCap = kTableHeaderLimit + kTableBodyLimit + 4096;

struct RequestCase {
  RequestCase(std::string n, std::string r, int s = 200, std::string b = {}, bool cut = false, std::string f = {},
              std::string v = {})
      : name(std::move(n)), raw(std::move(r)), status(s), body(std::move(b)), tooLarge(cut), field(std::move(f)),
        value(std::move(v)) {}

  std::string name;
  std::string raw;
  int status = 200;      // 200: the request reaches the handler; otherwise the server's refusal
  std::string body;      // 200: the body the handler sees (at most the body limit)
  bool tooLarge = false;  // 200: the body was cut at the limit
  std::string field;     // 200, optional: a header field the handler sees with `value`
  std::string value;
};

inline std::string chunkedHead(std::string_view version = "HTTP/1.1") {
  return "POST /c " + std::string(version) + "\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// A chunked request of one chunk "a" with the given extension, then the given trailer lines.
inline std::string withExtension(const std::string& extension) {
  return chunkedHead() + "1" + extension + "\r\na\r\n0\r\n\r\n";
}
inline std::string withTrailers(const std::string& trailers) { return chunkedHead() + "1\r\na\r\n0\r\n" + trailers + "\r\n"; }

// The extension ";x=yyy..." or trailer "X-T: vvv...\r\n" that makes the whole request exactly
// `total` bytes long.
inline std::string extensionFor(std::size_t total) {
  const std::size_t fixed = withExtension(";x=").size();
  return ";x=" + std::string(total - fixed, 'y');
}
inline std::string trailerFor(std::size_t total) {
  const std::size_t fixed = withTrailers("X-T: \r\n").size();
  return "X-T: " + std::string(total - fixed, 'v') + "\r\n";
}

inline std::string withLength(const std::string& lengthField, std::string_view body = "hello") {
  return "POST /l HTTP/1.1\r\nHost: t\r\nContent-Length:" + lengthField + "\r\n\r\n" + std::string(body);
}

inline std::string withCoding(const std::string& fields, std::string_view rest = "5\r\nhello\r\n0\r\n\r\n") {
  return "POST /te HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n" + std::string(rest);
}

inline std::vector<RequestCase> requestCases() {
  const std::string manyTrailers = [] {
    std::string t;
    for (int i = 0; i < 200; ++i) t += "X-" + std::to_string(i) + ": v\r\n";
    return t;
  }();
  const std::string smuggled = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  return {
      // Chunk extensions of every size up to the cap and past it.
      {"no extension", withExtension(""), 200, "a"},
      {"short extension", withExtension(";x"), 200, "a"},
      {"extension with value", withExtension(";name=value;q=\"quoted ; text\""), 200, "a"},
      {"extension of 2000 bytes", withExtension(";x=" + std::string(2000, 'y')), 200, "a"},
      {"extension filling the cap", withExtension(extensionFor(kTableCap)), 200, "a"},
      {"extension one byte past the cap", withExtension(extensionFor(kTableCap + 1)), 400},
      {"extension far past the cap", withExtension(";x=" + std::string(200000, 'y')), 400},
      {"extension that is no token", withExtension(";@"), 400},
      // Trailers likewise.
      {"one trailer", withTrailers("X-T: v\r\n"), 200, "a"},
      {"200 trailers", withTrailers(manyTrailers), 200, "a"},
      {"trailer filling the cap", withTrailers(trailerFor(kTableCap)), 200, "a"},
      {"trailer one byte past the cap", withTrailers(trailerFor(kTableCap + 1)), 400},
      {"trailer far past the cap", withTrailers("X-T: " + std::string(200000, 'v') + "\r\n"), 400},
      {"trailer without a colon", withTrailers("nonsense\r\n"), 400},
      // Chunk sizes.
      {"size with leading zeros", chunkedHead() + "0003\r\nabc\r\n000\r\n\r\n", 200, "abc"},
      {"upper-case hex", chunkedHead() + "A\r\n0123456789\r\n0\r\n\r\n", 200, "0123456789"},
      {"size overflowing 64 bits", chunkedHead() + "10000000000000000\r\n", 400},
      {"largest size, body cut at the limit", chunkedHead() + "ffffffffffffffff\r\n" + std::string(300, 'b'), 200,
       std::string(100, 'b'), true},
      {"chunks past the body limit", chunkedHead() + "64\r\n" + std::string(100, 'c') + "\r\n1\r\nd\r\n0\r\n\r\n", 200,
       std::string(100, 'c'), true},
      {"negative size", chunkedHead() + "-1\r\na\r\n0\r\n\r\n", 400},
      {"missing size", chunkedHead() + "\r\na\r\n0\r\n\r\n", 400},
      {"size with 0x", chunkedHead() + "0x1\r\na\r\n0\r\n\r\n", 400},
      {"size followed by a space", chunkedHead() + "1 \r\na\r\n0\r\n\r\n", 400},
      {"data longer than its size", chunkedHead() + "1\r\nab\r\n0\r\n\r\n", 400},
      // Line ends.
      {"bare LF after the request line", "GET / HTTP/1.1\nHost: t\r\n\r\n", 400},
      {"bare LF after a field", "GET / HTTP/1.1\r\nHost: t\nX: y\r\n\r\n", 400},
      {"bare LF after a chunk size", chunkedHead() + "1\na\r\n0\r\n\r\n", 400},
      {"bare LF after chunk data", chunkedHead() + "1\r\na\n0\r\n\r\n", 400},
      {"bare CR in a field", "GET / HTTP/1.1\r\nHost: t\r\nX: a\rb\r\n\r\n", 400},
      // Header fields.
      {"obs-fold becomes a space", "GET / HTTP/1.1\r\nHost: t\r\nX-Fold: a\r\n  b\r\n\r\n", 200, "", false, "X-Fold",
       "a b"},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: t\r\nX: a\0b\r\n\r\n", 35), 400},
      {"NUL in a name", std::string("GET / HTTP/1.1\r\nHost: t\r\nX\0Y: a\r\n\r\n", 35), 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : t\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Host fields in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"no Host in HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 200},
      // Content-Length.
      {"length", withLength(" 5"), 200, "hello"},
      {"length without white space", withLength("5"), 200, "hello"},
      {"length with a plus sign", withLength(" +5"), 400},
      {"negative length", withLength(" -5"), 400},
      {"length with a space inside", withLength(" 5 5"), 400},
      {"length in hex", withLength(" 0x5"), 400},
      {"empty length", withLength(""), 400},
      {"length overflowing 64 bits", withLength(" 18446744073709551616"), 400},
      {"repeated equal length in one field", withLength(" 5, 5"), 200, "hello"},
      {"two lengths in one field", withLength(" 5, 6"), 400},
      {"two length fields", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400},
      // Transfer-Encoding: anything but exactly "chunked" would leave body bytes to be read as
      // the next request.
      {"chunked in capitals", withCoding("Transfer-Encoding: Chunked\r\n"), 200, "hello"},
      {"gzip", withCoding("Transfer-Encoding: gzip\r\n", smuggled), 400},
      {"gzip with a length", withCoding("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"), 400},
      {"identity", withCoding("Transfer-Encoding: identity\r\n", smuggled), 400},
      {"xchunked", withCoding("Transfer-Encoding: xchunked\r\n", smuggled), 400},
      {"chunked, gzip", withCoding("Transfer-Encoding: chunked, gzip\r\n", smuggled), 400},
      {"chunked twice in one field", withCoding("Transfer-Encoding: chunked, chunked\r\n"), 400},
      {"chunked in two fields", withCoding("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"empty coding", withCoding("Transfer-Encoding:\r\n", smuggled), 400},
      {"gzip, chunked", withCoding("Transfer-Encoding: gzip, chunked\r\n"), 501},
      {"gzip then chunked in two fields", withCoding("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), 501},
      {"chunked with a length after it", withCoding("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), 400},
      {"chunked with a length before it", withCoding("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"chunked in HTTP/1.0", chunkedHead("HTTP/1.0") + "5\r\nhello\r\n0\r\n\r\n", 400},
      // What follows a refused request is never read as a request.
      {"request after a refused one", "GET / HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"request after a refused chunked one", chunkedHead() + "zz\r\n" + "GET /second HTTP/1.1\r\nHost: t\r\n\r\n", 400},
  };
}

}  // namespace zelt::test
