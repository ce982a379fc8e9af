// Replies, cookies and request bodies: the helpers that every route uses, the subsystems' own
// routes included.
//
// Contract: a route answers with reply() (status 200 and a JSON value) or fail() (a status and
// {"error": message}); both write "application/json; charset=utf-8" and escape "<", ">" and "&".
// A body is read with readBody<T> only: POST, a JSON content type, at most 2048 bytes, one JSON
// object with no key the target does not list. A refusal has been written when it returns false.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/http_types.h"

namespace zelt {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Request bodies are read up to this size; a longer one is refused.
inline constexpr std::size_t kMaxBodyBytes = 2048;

// The value of the first cookie of that name in the request's Cookie headers, or empty.
std::string cookie(const net::Request& request, std::string_view name);
// The same as a view into the request; nullopt when there is no such cookie.
std::optional<std::string_view> findCookie(const net::Request& request, std::string_view name);

// Adds a cookie with Path=/, HttpOnly and SameSite=Strict. A negative maximum age deletes the
// cookie (sent as Max-Age=0).
void setCookie(net::Response& response, std::string_view name, std::string_view value, bool secure, int maxAge);

// Status 200 and the value as JSON ("application/json; charset=utf-8", a trailing line feed,
// "<", ">" and "&" escaped).
void reply(net::Response& response, const Json& value);
// Status 200 and {"ok": true}.
void okReply(net::Response& response);
// The given status and {"error": message}.
void fail(net::Response& response, int status, std::string_view message);

namespace reply_detail {
// The checks of readBody before the target: POST, JSON content type, size, one JSON object and
// nothing after it. False when a failure has been written.
bool readBodyObject(net::Response& response, const net::Request& request, Json& out,
                    std::size_t limit = kMaxBodyBytes);

template <class T>
constexpr std::size_t bodyLimit() {
  if constexpr (requires { T::kBodyLimit; }) {
    return T::kBodyLimit;
  } else {
    return kMaxBodyBytes;
  }
}
}  // namespace reply_detail

// Reads a small JSON request body into target: POST only (405 "需要 POST 请求"), Content-Type
// beginning with "application/json" (415 "需要 JSON 请求"), at most 2048 bytes, one JSON object
// whose every key the target lists and nothing but white space after it (400 "请求格式错误").
// A body type may allow more with a static kBodyLimit (the server's own limit still applies).
// True when the target was filled; otherwise the failure has been written.
template <class T>
bool readBody(net::Response& response, const net::Request& request, T& target) {
  Json value;
  if (!reply_detail::readBodyObject(response, request, value, reply_detail::bodyLimit<T>())) return false;
  if (fromJson(value, target, UnknownKeys::refuse)) {
    fail(response, 400, "请求格式错误");
    return false;
  }
  return true;
}

// Bodies shared by routes of several areas.

// Routes whose body is the empty object.
struct EmptyBody {
  static constexpr auto jsonFields = std::make_tuple();
};

struct IdBody {
  std::string id;
  static constexpr auto jsonFields = std::make_tuple(jsonField("id", &IdBody::id));
};

}  // namespace zelt
