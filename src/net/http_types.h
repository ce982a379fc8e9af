// Requests and responses as the client's handlers see them, independent of the HTTP library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelt::net {

// Header fields in arrival (or writing) order; names compare case-insensitively, a name may repeat.
class Headers {
public:
  // First value of the field, or empty.
  std::string get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  // Appends a field (for Set-Cookie and other repeatable fields).
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }

private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;      // as sent, e.g. "GET"
  std::string target;      // as sent, e.g. "/api/x?id=1"
  std::string path;        // target before "?", percent-decoded
  std::string rawQuery;    // target after "?", as sent
  Headers headers;
  std::string host;        // the Host header
  std::string body;        // at most the server's body limit
  bool bodyTooLarge = false;  // the body was longer than the limit and was cut
  std::string peerAddress;    // "ip:port", IPv6 in brackets
  std::string peerIP;         // the host part of peerAddress, without brackets
  bool tls = false;           // the connection is TLS

  // Value of the first query parameter of that name (percent-decoded), or empty.
  std::string query(std::string_view name) const;
  // True when the query has a parameter of that name.
  bool hasQuery(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// Case-insensitive ASCII comparison for header names.
bool equalFold(std::string_view a, std::string_view b) noexcept;
// Percent-decoding of a URL component ("+" becomes a space when plusAsSpace). Malformed escapes
// are kept as they stand.
std::string percentDecode(std::string_view text, bool plusAsSpace);

}  // namespace zelt::net
