// The one request handler of both local servers: the console (loopback, plain HTTP) and the
// phone page (private networks, HTTPS). They differ only by the `local` flag. Every request goes
// through the same checks in this order: security headers; Host and peer; method; Origin on
// POST; the console key exchange; the console owner cookie; then "/licenses", "/api/..." or the
// static pages. See agent.h for the order in which servers and agent must be torn down.
//
// Helpers shared by every route (also by the subsystems' own routes): the JSON reply and error
// forms, the small-body reader, cookies and the peer address.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "front/agent.h"
#include "core/json.h"
#include "net/http_server.h"
#include "net/http_types.h"

namespace zelt {

inline constexpr std::string_view kOwnerCookie = "zelt_pc_owner";
inline constexpr std::string_view kPendingCookie = "zelt_pair_pending";
inline constexpr std::string_view kPhoneCookie = "zelt_phone";
inline constexpr int kOwnerCookieMaxAge = 86400;
inline constexpr int kPendingCookieMaxAge = 120;
inline constexpr int kPhoneCookieMaxAge = 28800;

// Request bodies are read up to this size; a longer one is refused.
inline constexpr std::size_t kMaxBodyBytes = 2048;

// The largest file-task inventory the phone downloads ("/api/result").
inline constexpr std::size_t kMaxResultDownload = 2 * 1024 * 1024;

// The handler of one server; the agent must outlive every call (agent.h).
net::Handler handler(Agent& agent, bool local);
net::Handler localHandler(Agent& agent);
net::Handler phoneHandler(Agent& agent);

// The same handler for a server's I/O thread (ServerOptions::fastHandler): the same checks in the
// same order, but it answers only requests on whose way nothing waits, the console state among
// them when mu is free; any other request it declines before it has had an effect, for the
// handler to answer. Set it on both servers:
//   options.fastHandler = fastHandler(*agent, local);
net::FastHandler fastHandler(Agent& agent, bool local);

// The value of the first cookie of that name in the request's Cookie headers, or empty.
std::string cookie(const net::Request& request, std::string_view name);

// Adds a cookie with Path=/, HttpOnly and SameSite=Strict. A negative maximum age deletes the
// cookie (sent as Max-Age=0).
void setCookie(net::Response& response, std::string_view name, std::string_view value, bool secure, int maxAge);

// Status 200 and the value as JSON ("application/json; charset=utf-8", a trailing line feed,
// "<", ">" and "&" escaped).
void reply(net::Response& response, const Json& value);
// The given status and {"error": message}.
void fail(net::Response& response, int status, std::string_view message);

// The host part of "ip:port" or "[ipv6]:port"; empty when it cannot be split.
std::string peerIP(std::string_view remoteAddress);

namespace http_detail {
// The checks of readBody before the target: POST, JSON content type, size, one JSON object and
// nothing after it. False when a failure has been written.
bool readBodyObject(net::Response& response, const net::Request& request, Json& out);
}  // namespace http_detail

// Reads a small JSON request body into target: POST only (405 "需要 POST 请求"), Content-Type
// beginning with "application/json" (415 "需要 JSON 请求"), at most 2048 bytes, one JSON object
// whose every key the target lists and nothing but white space after it (400 "请求格式错误").
// True when the target was filled; otherwise the failure has been written.
template <class T>
bool readBody(net::Response& response, const net::Request& request, T& target) {
  Json value;
  if (!http_detail::readBodyObject(response, request, value)) return false;
  if (fromJson(value, target, UnknownKeys::refuse)) {
    fail(response, 400, "请求格式错误");
    return false;
  }
  return true;
}

// Routes a path beginning with "/api/" (after the handler's checks).
void api(Agent& agent, const net::Request& request, net::Response& response, bool local);
// The console routes of the agent; called with mu held.
void localAPI(Agent& agent, const net::Request& request, net::Response& response);

// A page the program carries.
struct StaticFile {
  std::string_view body;
  std::string_view contentType;
};
// The embedded file "ui/<name>", or nullopt. The content type follows from the extension.
std::optional<StaticFile> embeddedFile(std::string_view name);

// ---- Request bodies of the routes ----

// Routes whose body is the empty object.
struct EmptyBody {
  static constexpr auto jsonFields = std::make_tuple();
};

struct AllowBody {
  bool allow = false;
  static constexpr auto jsonFields = std::make_tuple(jsonField("allow", &AllowBody::allow));
};

struct WorkspaceBody {
  std::string path;
  static constexpr auto jsonFields = std::make_tuple(jsonField("path", &WorkspaceBody::path));
};

struct PermissionsBody {
  bool enabled = false;
  bool install = false;
  bool fullControl = false;
  static constexpr auto jsonFields =
      std::make_tuple(jsonField("enabled", &PermissionsBody::enabled), jsonField("install", &PermissionsBody::install),
                      jsonField("full_control", &PermissionsBody::fullControl));
};

struct AutoUpdateBody {
  bool enabled = false;
  static constexpr auto jsonFields = std::make_tuple(jsonField("enabled", &AutoUpdateBody::enabled));
};

struct UpdateCheckBody {
  bool applyNow = false;  // accepted; has no effect
  static constexpr auto jsonFields = std::make_tuple(jsonField("apply_now", &UpdateCheckBody::applyNow));
};

struct ScheduleAddBody {
  std::string spec;
  std::string prompt;
  static constexpr auto jsonFields =
      std::make_tuple(jsonField("spec", &ScheduleAddBody::spec), jsonField("prompt", &ScheduleAddBody::prompt));
};

struct IdBody {
  std::string id;
  static constexpr auto jsonFields = std::make_tuple(jsonField("id", &IdBody::id));
};

struct CommandBody {
  std::string command;
  static constexpr auto jsonFields = std::make_tuple(jsonField("command", &CommandBody::command));
};

struct PairBody {
  std::string code;
  std::string name;
  static constexpr auto jsonFields =
      std::make_tuple(jsonField("code", &PairBody::code), jsonField("name", &PairBody::name));
};

}  // namespace zelt
