#include "front/reply.h"

#include <utility>

namespace zelt {

using net::Request;
using net::Response;

std::optional<std::string_view> findCookie(const Request& request, std::string_view name) {
  for (const auto& [field, header] : request.headers.fields()) {
    if (!net::equalFold(field, "Cookie")) continue;
    std::string_view rest = header;
    while (!rest.empty()) {
      const auto semicolon = rest.find(';');
      std::string_view part = rest.substr(0, semicolon);
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

std::string cookie(const Request& request, std::string_view name) {
  return std::string(findCookie(request, name).value_or(std::string_view()));
}

void setCookie(Response& response, std::string_view name, std::string_view value, bool secure, int maxAge) {
  std::string line;
  line.reserve(name.size() + value.size() + 64);
  line.append(name).append("=").append(value).append("; Path=/; Max-Age=");
  line.append(std::to_string(maxAge < 0 ? 0 : maxAge));
  line.append("; HttpOnly");
  if (secure) line.append("; Secure");
  line.append("; SameSite=Strict");
  response.headers.add("Set-Cookie", std::move(line));
}

void reply(Response& response, const Json& value) {
  response.status = 200;
  response.headers.set("Content-Type", std::string(kJsonType));
  response.body = encodeReply(value);
}

void okReply(Response& response) { reply(response, Json{{"ok", true}}); }

void fail(Response& response, int status, std::string_view message) {
  response.status = status;
  response.headers.set("Content-Type", std::string(kJsonType));
  response.body = encodeReply(Json{{"error", std::string(message)}});
}

namespace reply_detail {

bool readBodyObject(Response& response, const Request& request, Json& out, std::size_t limit) {
  if (request.method != "POST") {
    fail(response, 405, "需要 POST 请求");
    return false;
  }
  if (!request.headers.get("Content-Type").starts_with("application/json")) {
    fail(response, 415, "需要 JSON 请求");
    return false;
  }
  if (request.bodyTooLarge || request.body.size() > limit) {
    fail(response, 400, "请求格式错误");
    return false;
  }
  Result<Json> value = parseJson(request.body, limit);
  // Every body is an object: "null" would otherwise leave the target untouched and pass.
  if (!value || !value->is_object()) {
    fail(response, 400, "请求格式错误");
    return false;
  }
  out = std::move(*value);
  return true;
}

}  // namespace reply_detail

}  // namespace zelt
