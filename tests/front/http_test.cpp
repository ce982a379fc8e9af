// The request handler of both local servers: access checks in their order, cookies, the body
// reader, reply forms, the console routes and the routing of subsystem paths.
#include "front/serve.h"
#include "app/areas.h"
#include "front/reply.h"

#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "front/front_fixture.h"
#include "phone/area.h"
#include "support/matchers.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "notices.h"
#include "fakes/test_ca.h"
#include "zelt/build_info.h"

namespace zelt::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

void expectSecurityHeaders(const net::Response& w, const std::string& what) {
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store") << what;
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(w.headers.get("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(w.headers.get("Content-Security-Policy"), kCsp) << what;
}

// ---- Access checks ---------------------------------------------------------------------------

struct AccessCase {
  const char* name;
  bool local;
  std::function<void(net::Request&)> change;  // applied to a request that would pass
  std::string method = "GET";
  std::string target = "/api/local/state";
  int status = 0;
  std::string error;  // empty: the check passes (status is then the route's)
};

void setHeader(net::Request& r, const std::string& name, const std::string& value) { r.headers.set(name, value); }

class AccessTest : public FrontTest {};

TEST_F(AccessTest, EveryCheckInItsOrderWithItsStatusAndMessage) {
  const std::string ownerCookie = std::string(kOwnerCookie) + "=" + agent->localKey();
  const std::vector<AccessCase> cases = {
      // Host and peer of the console.
      {"console Host localhost", true, [](net::Request& r) { r.host = "localhost:8080"; }, "GET",
       "/api/local/state", 403, "仅允许本机访问"},
      {"console Host other port", true, [](net::Request& r) { r.host = "127.0.0.1:8081"; }, "GET",
       "/api/local/state", 403, "仅允许本机访问"},
      {"console Host without port", true, [](net::Request& r) { r.host = "127.0.0.1"; }, "GET", "/api/local/state",
       403, "仅允许本机访问"},
      {"console rebinding name", true, [](net::Request& r) { r.host = "attacker.example:8080"; }, "GET",
       "/api/local/state", 403, "仅允许本机访问"},
      {"console empty Host", true, [](net::Request& r) { r.host = ""; }, "GET", "/api/local/state", 403,
       "仅允许本机访问"},
      {"console LAN peer", true, [](net::Request& r) { r.peerAddress = "192.168.1.20:5000"; }, "GET",
       "/api/local/state", 403, "仅允许本机访问"},
      {"console unsplittable peer", true, [](net::Request& r) { r.peerAddress = "127.0.0.1"; }, "GET",
       "/api/local/state", 403, "仅允许本机访问"},
      {"console IPv6 loopback peer", true, [](net::Request& r) { r.peerAddress = "[::1]:5000"; }, "GET",
       "/api/local/state", 200, ""},
      {"console other loopback peer", true, [](net::Request& r) { r.peerAddress = "127.8.9.10:5000"; }, "GET",
       "/api/local/state", 200, ""},
      // Host is checked before the method.
      {"console foreign Host and PUT", true, [](net::Request& r) { r.host = "localhost:8080"; }, "PUT",
       "/api/local/state", 403, "仅允许本机访问"},
      // Methods.
      {"console PUT", true, nullptr, "PUT", "/api/local/state", 405, "不支持的方法"},
      {"console HEAD", true, nullptr, "HEAD", "/", 405, "不支持的方法"},
      {"console lower-case get", true, nullptr, "get", "/api/local/state", 405, "不支持的方法"},
      {"console OPTIONS without Origin", true, [](net::Request& r) { r.headers.remove("Origin"); }, "OPTIONS",
       "/api/local/code", 405, "不支持的方法"},
      // Origin on POST.
      {"console POST without Origin", true, [](net::Request& r) { r.headers.remove("Origin"); }, "POST",
       "/api/local/code", 403, "请求来源不匹配"},
      {"console POST Origin localhost", true, [](net::Request& r) { setHeader(r, "Origin", "http://localhost:8080"); },
       "POST", "/api/local/code", 403, "请求来源不匹配"},
      {"console POST Origin null", true, [](net::Request& r) { setHeader(r, "Origin", "null"); }, "POST",
       "/api/local/code", 403, "请求来源不匹配"},
      {"console POST Origin with slash", true, [](net::Request& r) { setHeader(r, "Origin", kConsoleOrigin + "/"); },
       "POST", "/api/local/code", 403, "请求来源不匹配"},
      {"console POST Origin https", true, [](net::Request& r) { setHeader(r, "Origin", "https://127.0.0.1:8080"); },
       "POST", "/api/local/code", 403, "请求来源不匹配"},
      // Origin before the key: a cross-site POST to the key address gets nothing.
      {"console POST key without Origin", true, [](net::Request& r) { r.headers.remove("Origin"); }, "POST",
       "/?key=00", 403, "请求来源不匹配"},
      // The key.
      {"console wrong key", true, nullptr, "GET", "/?key=0123", 403, "控制台凭据错误"},
      {"console empty key", true, nullptr, "GET", "/?key=", 403, "控制台凭据错误"},
      // Owner cookie.
      {"console no cookie", true, [](net::Request& r) { r.headers.remove("Cookie"); }, "GET", "/api/local/state", 401,
       "请从电脑端程序打开控制台"},
      {"console wrong cookie", true, [](net::Request& r) { setHeader(r, "Cookie", "zelt_pc_owner=abc"); }, "GET",
       "/api/local/state", 401, "请从电脑端程序打开控制台"},
      {"console empty cookie", true, [](net::Request& r) { setHeader(r, "Cookie", "zelt_pc_owner="); }, "GET",
       "/api/local/state", 401, "请从电脑端程序打开控制台"},
      {"console stylesheet without cookie", true, [](net::Request& r) { r.headers.remove("Cookie"); }, "GET",
       "/style.css", 401, "请从电脑端程序打开控制台"},
      {"console licences without cookie", true, [](net::Request& r) { r.headers.remove("Cookie"); }, "GET",
       "/licenses", 401, "请从电脑端程序打开控制台"},
      {"console key cookie under other name", true,
       [&](net::Request& r) { setHeader(r, "Cookie", "zelt_phone=" + agent->localKey()); }, "GET",
       "/api/local/state", 401, "请从电脑端程序打开控制台"},
      // Host and peer of the phone page.
      {"phone peer outside the networks", false, [](net::Request& r) { r.peerAddress = "10.0.0.5:4000"; }, "GET",
       "/api/pair/status", 403, "仅允许本机局域网 HTTPS 连接"},
      {"phone public peer", false, [](net::Request& r) { r.peerAddress = "8.8.8.8:4000"; }, "GET", "/api/pair/status",
       403, "仅允许本机局域网 HTTPS 连接"},
      {"phone IPv6 peer", false, [](net::Request& r) { r.peerAddress = "[fe80::1]:4000"; }, "GET",
       "/api/pair/status", 403, "仅允许本机局域网 HTTPS 连接"},
      {"phone without TLS", false, [](net::Request& r) { r.tls = false; }, "GET", "/api/pair/status", 403,
       "仅允许本机局域网 HTTPS 连接"},
      {"phone foreign Host", false, [](net::Request& r) { r.host = "phone.example:8443"; }, "GET", "/api/pair/status",
       403, "仅允许本机局域网 HTTPS 连接"},
      {"phone Host without port", false, [](net::Request& r) { r.host = "192.168.1.5"; }, "GET", "/api/pair/status",
       403, "仅允许本机局域网 HTTPS 连接"},
      {"phone loopback peer", false, [](net::Request& r) { r.peerAddress = "127.0.0.1:4000"; }, "GET", "/style.css",
       200, ""},
      {"phone PUT", false, nullptr, "PUT", "/api/pair", 405, "不支持的方法"},
      {"phone POST without Origin", false, [](net::Request& r) { r.headers.remove("Origin"); }, "POST", "/api/pair",
       403, "请求来源不匹配"},
      {"phone POST plain-http Origin", false, [](net::Request& r) { setHeader(r, "Origin", "http://192.168.1.5:8443"); },
       "POST", "/api/pair", 403, "请求来源不匹配"},
      {"phone POST other Host's Origin", false,
       [](net::Request& r) { setHeader(r, "Origin", "https://127.0.0.1:8443"); }, "POST", "/api/pair", 403,
       "请求来源不匹配"},
      // The phone page has no key exchange and no owner cookie; "/licenses" is console only.
      {"phone key address", false, nullptr, "GET", "/?key=x", 302, ""},
      {"phone licences", false, nullptr, "GET", "/licenses", 404, ""},
      {"phone console route unpaired", false, nullptr, "GET", "/api/local/state", 401,
       "未连接电脑或连接已过期，请重新配对"},
      {"phone file route unpaired", false, nullptr, "GET", "/api/status", 401, "未连接电脑或连接已过期，请重新配对"},
  };
  for (const AccessCase& c : cases) {
    net::Request r = c.local ? console(c.method, c.target, "{}") : phoneRequest(c.method, c.target, "{}");
    if (c.method != "POST" && c.method != "GET") {
      // console()/phoneRequest() add Origin and a body only to POSTs; other methods keep them out.
      r.headers.add("Origin", c.local ? kConsoleOrigin : kPhoneOrigin);
    }
    if (c.change) c.change(r);
    r.peerIP = peerHost(r.peerAddress);
    const std::string before = currentCode();
    net::Response w = c.local ? callLocal(r) : callPhone(r);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(w), c.error) << c.name;
      EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8") << c.name;
    }
    expectSecurityHeaders(w, c.name);
    EXPECT_FALSE(w.headers.has("Set-Cookie")) << c.name;
    EXPECT_EQ(currentCode(), before) << c.name << ": a refused request changed the code";
  }
}

TEST_F(AccessTest, SecurityHeadersOnEveryKindOfReply) {
  agent->scheduler = nullptr;
  struct Probe {
    const char* name;
    bool local;
    net::Request request;
    int status;
  };
  net::Request noCookie = console("GET", "/");
  noCookie.headers.remove("Cookie");
  net::Request foreign = console("GET", "/");
  foreign.host = "localhost:8080";
  const std::vector<Probe> probes = {
      {"state", true, console("GET", "/api/local/state"), 200},
      {"key redirect", true, console("GET", "/?key=" + agent->localKey()), 303},
      {"phone redirect", false, phoneRequest("GET", "/"), 302},
      {"unknown page", true, console("GET", "/nope"), 404},
      {"unknown route", true, console("GET", "/api/local/nope"), 404},
      {"page", true, console("GET", "/desktop.js"), 200},
      {"licences", true, console("GET", "/licenses"), 200},
      {"absent subsystem", true, console("GET", "/api/local/schedules"), 503},
      {"no cookie", true, noCookie, 401},
      {"foreign host", true, foreign, 403},
      {"phone unpaired", false, phoneRequest("GET", "/api/status"), 401},
  };
  for (const Probe& p : probes) {
    net::Response w = p.local ? callLocal(p.request) : callPhone(p.request);
    EXPECT_EQ(w.status, p.status) << p.name << ": " << w.body;
    expectSecurityHeaders(w, p.name);
  }
}

// ---- The key exchange and the owner cookie ----------------------------------------------------

TEST_F(AccessTest, RightKeySetsTheOwnerCookieAndRedirects) {
  struct Case {
    std::string target;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/?key=" + agent->localKey(), "/"},
      {"/?key=" + agent->localKey() + "&view=artifacts", "/artifacts"},
      {"/?view=artifacts&key=" + agent->localKey(), "/artifacts"},
      {"/?key=" + agent->localKey() + "&view=other", "/"},
  };
  for (const Case& c : cases) {
    for (bool withCookie : {false, true}) {
      net::Request r = console("GET", c.target);
      if (!withCookie) r.headers.remove("Cookie");
      net::Response w = callLocal(r);
      EXPECT_EQ(w.status, 303) << c.target;
      EXPECT_EQ(w.headers.get("Location"), c.location) << c.target;
      EXPECT_THAT(w.headers.all("Set-Cookie"),
                  ElementsAre("zelt_pc_owner=" + agent->localKey() + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict"))
          << c.target;
    }
  }
}

TEST_F(AccessTest, WrongKeySetsNoCookieEvenWithAValidCookie) {
  std::string wrong = agent->localKey();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  for (const std::string& key : {wrong, wrong.substr(1), std::string("x"), agent->localKey() + "0"}) {
    net::Response w = callLocal(console("GET", "/?key=" + key));
    EXPECT_EQ(w.status, 403) << key;
    EXPECT_EQ(errorOf(w), "控制台凭据错误");
    EXPECT_FALSE(w.headers.has("Set-Cookie"));
  }
}

TEST_F(AccessTest, OwnerCookieIsFoundAmongOthersAndInLaterHeaders) {
  const std::string key = agent->localKey();
  const std::vector<std::vector<std::string>> headerSets = {
      {"a=1; zelt_pc_owner=" + key + "; b=2"},
      {"a=1", "zelt_pc_owner=" + key},
      {"zelt_pc_owner=\"" + key + "\""},
      {"  zelt_pc_owner=" + key + "  "},
  };
  for (const auto& headers : headerSets) {
    net::Request r = console("GET", "/api/local/state");
    r.headers.remove("Cookie");
    for (const auto& h : headers) r.headers.add("Cookie", h);
    EXPECT_EQ(callLocal(r).status, 200) << headers.front();
  }
  // The first cookie of the name counts.
  net::Request r = console("GET", "/api/local/state");
  r.headers.set("Cookie", "zelt_pc_owner=wrong; zelt_pc_owner=" + key);
  EXPECT_EQ(callLocal(r).status, 401);
}

TEST(CookieTest, SetCookieForms) {
  net::Response w;
  setCookie(w, "zelt_phone", "tok", true, 28800);
  setCookie(w, "zelt_pair_pending", "", true, -1);
  setCookie(w, "zelt_pc_owner", "k", false, 86400);
  EXPECT_THAT(w.headers.all("Set-Cookie"),
              ElementsAre("zelt_phone=tok; Path=/; Max-Age=28800; HttpOnly; Secure; SameSite=Strict",
                          "zelt_pair_pending=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict",
                          "zelt_pc_owner=k; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict"));
}

TEST(CookieTest, CookieLookup) {
  net::Request r;
  r.headers.add("Cookie", "a=1; b=two; b=three");
  r.headers.add("Cookie", "c=x=y");
  EXPECT_EQ(cookie(r, "a"), "1");
  EXPECT_EQ(cookie(r, "b"), "two");
  EXPECT_EQ(cookie(r, "c"), "x=y");
  EXPECT_EQ(cookie(r, "d"), "");
  EXPECT_EQ(cookie(r, "A"), "");
}

// ---- Reply forms -----------------------------------------------------------------------------

TEST(ReplyTest, SuccessAndFailureForms) {
  net::Response ok;
  reply(ok, Json{{"a", "<b>&"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok.body, "{\"a\":\"\\u003cb\\u003e\\u0026\"}\n");
  net::Response bad;
  fail(bad, 409, "请先断开手机连接");
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(bad.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(bad.body, "{\"error\":\"请先断开手机连接\"}\n");
}

// ---- readBody --------------------------------------------------------------------------------

struct BodyCase {
  const char* name;
  std::string method;
  std::string contentType;
  std::string body;
  int status;  // 0: accepted
  std::string error;
};

net::Request bodyRequest(const BodyCase& c) {
  net::Request r = makeRequest(c.method, "/x");
  if (!c.contentType.empty()) r.headers.add("Content-Type", c.contentType);
  r.body = c.body;
  return r;
}

TEST(ReadBodyTest, RulesForARecordBody) {
  const std::string padded2048 = "{\"allow\":true}" + std::string(2048 - 14, ' ');
  const std::vector<BodyCase> cases = {
      {"json", "POST", "application/json", "{\"allow\":true}", 0, ""},
      {"json with charset", "POST", "application/json; charset=utf-8", "{\"allow\":true}", 0, ""},
      {"trailing white space", "POST", "application/json", "{\"allow\":true}\n\t ", 0, ""},
      {"2048 bytes", "POST", "application/json", padded2048, 0, ""},
      {"missing member", "POST", "application/json", "{}", 0, ""},
      {"GET", "GET", "application/json", "{\"allow\":true}", 405, "需要 POST 请求"},
      {"PUT", "PUT", "application/json", "{\"allow\":true}", 405, "需要 POST 请求"},
      {"text/plain", "POST", "text/plain", "{\"allow\":true}", 415, "需要 JSON 请求"},
      {"no content type", "POST", "", "{\"allow\":true}", 415, "需要 JSON 请求"},
      {"form", "POST", "application/x-www-form-urlencoded", "allow=true", 415, "需要 JSON 请求"},
      {"upper-case type", "POST", "Application/JSON", "{\"allow\":true}", 415, "需要 JSON 请求"},
      {"2049 bytes", "POST", "application/json", padded2048 + " ", 400, "请求格式错误"},
      {"unknown key", "POST", "application/json", "{\"allow\":true,\"x\":1}", 400, "请求格式错误"},
      {"two values", "POST", "application/json", "{\"allow\":true}{}", 400, "请求格式错误"},
      {"trailing junk", "POST", "application/json", "{\"allow\":true} x", 400, "请求格式错误"},
      {"wrong type", "POST", "application/json", "{\"allow\":\"yes\"}", 400, "请求格式错误"},
      {"number for bool", "POST", "application/json", "{\"allow\":1}", 400, "请求格式错误"},
      {"null", "POST", "application/json", "null", 400, "请求格式错误"},
      {"array", "POST", "application/json", "[]", 400, "请求格式错误"},
      {"string", "POST", "application/json", "\"allow\"", 400, "请求格式错误"},
      {"empty", "POST", "application/json", "", 400, "请求格式错误"},
      {"truncated", "POST", "application/json", "{\"allow\":", 400, "请求格式错误"},
      {"byte-order mark", "POST", "application/json", "\xEF\xBB\xBF{\"allow\":true}", 400, "请求格式错误"},
      {"invalid UTF-8", "POST", "application/json", "{\"allow\":true,\"\xFF\":1}", 400, "请求格式错误"},
  };
  for (const BodyCase& c : cases) {
    net::Request r = bodyRequest(c);
    net::Response w;
    AllowBody target;
    const bool ok = readBody(w, r, target);
    EXPECT_EQ(ok, c.status == 0) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(target.allow, c.body != "{}") << c.name;
      EXPECT_TRUE(w.body.empty()) << c.name;
    } else {
      EXPECT_EQ(w.status, c.status) << c.name;
      EXPECT_EQ(w.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
    }
  }
}

TEST(ReadBodyTest, CutBodyIsRefusedEvenWhenWhatArrivedParses) {
  net::Request r = makeRequest("POST", "/x");
  r.headers.add("Content-Type", "application/json");
  r.body = "{}";
  r.bodyTooLarge = true;
  net::Response w;
  EmptyBody target;
  EXPECT_FALSE(readBody(w, r, target));
  EXPECT_EQ(w.status, 400);
}

TEST(ReadBodyTest, EmptyObjectRoutesTakeOnlyAnEmptyObject) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", true}, {" { } ", true}, {"{\"a\":1}", false}, {"null", false}, {"[]", false}, {"{}{}", false},
  };
  for (const auto& [text, accepted] : cases) {
    net::Request r = makeRequest("POST", "/x");
    r.headers.add("Content-Type", "application/json");
    r.body = text;
    net::Response w;
    EmptyBody target;
    EXPECT_EQ(readBody(w, r, target), accepted) << text;
  }
}

// ---- Console routes --------------------------------------------------------------------------

class ConsoleTest : public FrontTest {};

TEST_F(ConsoleTest, StateHasEveryMemberInOrderWithAbsentSubsystems) {
  agent->urls = {};
  Json s = state();
  std::vector<std::string> keys;
  for (const auto& [key, value] : s.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("active", "cloud", "code", "code_expires", "commit", "desktop", "execution",
                                "fingerprint", "pending", "phone", "schedules", "tasks", "update", "urls", "version",
                                "workspace"));
  EXPECT_EQ(s["active"], false);
  EXPECT_EQ(s["cloud"].dump(), R"({"enabled":false,"online":false,"message":"账号连接未启用"})");
  EXPECT_THAT(s["code"].get<std::string>(), MatchesPattern("[0-9]{6}"));
  EXPECT_EQ(s["code_expires"], formatRFC3339Local(clock.now() + 120s));
  EXPECT_EQ(s["commit"], build::kCommit);
  EXPECT_TRUE(s["desktop"].is_null());
  EXPECT_TRUE(s["execution"].is_null());
  EXPECT_EQ(s["fingerprint"], std::string(64, 'f'));
  EXPECT_TRUE(s["pending"].is_null());
  EXPECT_TRUE(s["phone"].is_null());
  EXPECT_TRUE(s["schedules"].is_null());
  EXPECT_EQ(s["tasks"], Json::array());
  EXPECT_EQ(s["update"].dump(), std::string(R"({"auto_enabled":true,"has_update":false,"state":"idle","current_version":")") +
                                    build::kVersion + R"(","message":"自动更新已开启"})");
  EXPECT_TRUE(s["urls"].is_null());
  EXPECT_EQ(s["version"], build::kVersion);
  EXPECT_EQ(s["workspace"], (sandbox.path() / "workspace").string());

  agent->urls = {"https://192.168.1.5:8443/phone"};
  EXPECT_EQ(state()["urls"], Json::array({"https://192.168.1.5:8443/phone"}));
}

TEST_F(ConsoleTest, StateShowsPresentSubsystems) {
  agent->cloud = std::make_unique<FakeCloud>(log);
  agent->desktop = std::make_unique<FakeDesktop>(log);
  agent->execution = std::make_unique<FakeExecution>(log);
  agent->updater = std::make_unique<FakeUpdater>(log);
  agent->scheduler = std::make_unique<FakeScheduler>(log);
  Json s = state();
  EXPECT_EQ(s["cloud"]["message"], "fake");
  EXPECT_EQ(s["desktop"], Json({{"enabled", false}}));
  EXPECT_EQ(s["execution"], Json({{"blocked", ""}}));
  EXPECT_EQ(s["schedules"]["running"], false);
  EXPECT_EQ(s["update"], Json({{"auto_enabled", true}, {"state", "idle"}}));
}

TEST_F(ConsoleTest, StateTextEscapesLikeEveryReply) {
  agent->urls = {"https://192.168.1.5:8443/phone?a=<b>&c", "plain"};
  agent->fingerprint = "\\\"\n\u2028";
  ASSERT_EQ(callPhone(phoneRequest("POST", "/api/pair",
                                   Json{{"code", currentCode()}, {"name", "<script>&\"手机\""}}.dump()))
                .status,
            200);
  net::Response w = callLocal(console("GET", "/api/local/state"));
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  ASSERT_FALSE(w.body.empty());
  EXPECT_EQ(w.body.back(), '\n');
  EXPECT_EQ(w.body.find('<'), std::string::npos);
  EXPECT_EQ(w.body.find('&'), std::string::npos);
  // The text is what encodeJson makes of the same document.
  Json s = body(w);
  EXPECT_EQ(w.body, encodeReply(s));
  EXPECT_EQ(s["pending"]["name"], "<script>&\"手机\"");
  EXPECT_EQ(s["urls"][0], "https://192.168.1.5:8443/phone?a=<b>&c");
  EXPECT_EQ(s["fingerprint"], "\\\"\n\u2028");

  agent->urls = {"bad \xFF byte"};
  EXPECT_EQ(state()["urls"][0], "bad \uFFFD byte");
}

TEST_F(ConsoleTest, StateIsGetOnly) {
  net::Response w = callLocal(console("POST", "/api/local/state", "{}"));
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(errorOf(w), "需要 GET 请求");
}

TEST_F(ConsoleTest, CodeIsHiddenAfterFiveAttemptsAndAtExpiry) {
  const std::string code = currentCode();
  ASSERT_EQ(code.size(), 6u);
  for (int i = 0; i < 4; ++i) callPhone(phoneRequest("POST", "/api/pair", R"({"code":"x","name":"p"})"));
  EXPECT_EQ(currentCode(), code);
  callPhone(phoneRequest("POST", "/api/pair", R"({"code":"x","name":"p"})"));
  Json s = state();
  EXPECT_EQ(s["code"], "");
  EXPECT_EQ(s["code_expires"], formatRFC3339Local(clock.now() + 120s)) << "the expiry stays";

  ASSERT_EQ(callLocal(console("POST", "/api/local/code", "{}")).status, 200);
  clock.advance(119s);
  EXPECT_NE(currentCode(), "");
  clock.advance(1s);
  EXPECT_EQ(currentCode(), "");
}

TEST_F(ConsoleTest, RefusedRequestsChangeNothing) {
  const std::string code = currentCode();
  struct Refused {
    const char* name;
    net::Request request;
  };
  net::Request noOrigin = console("POST", "/api/local/code", "{}");
  noOrigin.headers.remove("Origin");
  net::Request textBody = console("POST", "/api/local/revoke", "{}");
  textBody.headers.set("Content-Type", "text/plain");
  net::Request noCookie = console("POST", "/api/local/quit", "{}");
  noCookie.headers.remove("Cookie");
  const std::vector<Refused> refused = {
      {"code without Origin", noOrigin},
      {"code with a member", console("POST", "/api/local/code", R"({"x":1})")},
      {"code by GET", console("GET", "/api/local/code")},
      {"revoke as text", textBody},
      {"quit without cookie", noCookie},
      {"quit with trailing data", console("POST", "/api/local/quit", "{} {}")},
      {"workspace with unknown key", console("POST", "/api/local/workspace", R"({"path":"/","x":1})")},
      {"open-folder with body", console("POST", "/api/local/open-folder", "[]")},
  };
  for (const Refused& r : refused) {
    net::Response w = callLocal(r.request);
    EXPECT_GE(w.status, 400) << r.name;
    EXPECT_EQ(currentCode(), code) << r.name;
  }
  EXPECT_FALSE(agent->quitSignal().fired());
  EXPECT_TRUE(log.calls().empty());
  EXPECT_EQ(state()["workspace"], (sandbox.path() / "workspace").string());
}

TEST_F(ConsoleTest, QuitRevokesAndClosesTheSignalOnce) {
  for (int i = 0; i < 2; ++i) {
    net::Response w = callLocal(console("POST", "/api/local/quit", "{}"));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(body(w), Json({{"ok", true}}));
  }
  EXPECT_TRUE(agent->quitSignal().fired());
  EXPECT_THAT(log.calls(), ElementsAre("onQuit"));
  Json s = state();
  EXPECT_EQ(s["code"], "") << "quit revokes without a new code";
  EXPECT_EQ(s["code_expires"], "0001-01-01T00:00:00Z");
}

TEST_F(ConsoleTest, OpenFolderStartsTheFileManagerOnTheWorkspace) {
  net::Response w = callLocal(console("POST", "/api/local/open-folder", "{}"));
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(log.calls(), ElementsAre("openFolder " + (sandbox.path() / "workspace").string()));
  openFolderError = Error("no explorer");
  w = callLocal(console("POST", "/api/local/open-folder", "{}"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(errorOf(w), "无法打开文件夹");
}

TEST_F(ConsoleTest, WorkspaceRoute) {
  const auto other = sandbox.path() / "other";
  std::filesystem::create_directory(other);
  sandbox.write("file.txt", "x");
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"", 400, "请输入现有文件夹的完整绝对路径"},
      {"   ", 400, "请输入现有文件夹的完整绝对路径"},
      {"relative/folder", 400, "请输入现有文件夹的完整绝对路径"},
      {(sandbox.path() / "missing").string(), 400, "无法打开该文件夹，请检查路径和访问权限"},
      {(sandbox.path() / "file.txt").string(), 400, "无法打开该文件夹，请检查路径和访问权限"},
  };
  const std::string code = currentCode();
  for (const Case& c : refused) {
    net::Response w = callLocal(console("POST", "/api/local/workspace", Json{{"path", c.path}}.dump()));
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(errorOf(w), c.error) << c.path;
    EXPECT_EQ(state()["workspace"], (sandbox.path() / "workspace").string()) << c.path;
    EXPECT_EQ(currentCode(), code) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox.path() / "missing")) << "the folder is not created";

  net::Response w =
      callLocal(console("POST", "/api/local/workspace", Json{{"path", "  " + other.string() + "/./ "}}.dump()));
  EXPECT_EQ(w.status, 200) << w.body;
  Json s = state();
  EXPECT_EQ(s["workspace"], other.string());
  EXPECT_NE(s["code"], "");
}

TEST_F(ConsoleTest, PermissionsRoute) {
  net::Response w = callLocal(console("POST", "/api/local/desktop/permissions", R"({"enabled":false})"));
  EXPECT_EQ(w.status, 404) << "without desktop control the route does not exist";

  auto* desktop = new FakeDesktop(log);
  agent->desktop.reset(desktop);
  const std::string body = R"({"enabled":true,"install":true,"full_control":false})";
  w = callLocal(console("POST", "/api/local/desktop/permissions", body));
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(errorOf(w), "请先登录手机号账号");
  EXPECT_TRUE(log.calls().empty());

  w = callLocal(console("POST", "/api/local/desktop/permissions", R"({"enabled":false,"install":true})"));
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(log.calls(), ElementsAre("desktop.setPermissions 010"));

  auto* cloud = new FakeCloud(log);
  agent->cloud.reset(cloud);
  w = callLocal(console("POST", "/api/local/desktop/permissions", body));
  EXPECT_EQ(w.status, 401) << "a cloud client that is not signed in";
  cloud->signedInValue = true;
  w = callLocal(console("POST", "/api/local/desktop/permissions", body));
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(log.calls(), ElementsAre("desktop.setPermissions 010", "cloud.setChatEnabled 1",
                                       "desktop.setPermissions 110"));
  desktop->permissionsError = Error("权限设置失败");
  w = callLocal(console("POST", "/api/local/desktop/permissions", R"({"enabled":false})"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "权限设置失败");
  w = callLocal(console("POST", "/api/local/desktop/permissions", R"({"enabled":false,"other":1})"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "请求格式错误");
}

TEST_F(ConsoleTest, StopCancelsTheActiveTask) {
  auto cancelled = std::make_shared<int>(0);  // the agent's teardown may call it later
  {
    auto lock = agent->lock();
    auto task = std::make_shared<FileTask>();
    task->state = TaskState::running;
    task->cancel = [cancelled] { ++*cancelled; };
    fileTasks(*agent).tasks().push_back(task);
    fileTasks(*agent).active() = task;
  }
  EXPECT_EQ(callLocal(console("POST", "/api/local/stop", "{}")).status, 200);
  EXPECT_EQ(*cancelled, 1);
  EXPECT_EQ(state()["active"], true);
  {
    auto lock = agent->lock();
    fileTasks(*agent).active().reset();
  }
  EXPECT_EQ(callLocal(console("POST", "/api/local/stop", "{}")).status, 200);
  EXPECT_EQ(*cancelled, 1);
}

TEST_F(ConsoleTest, UnknownPathsAreThePlainNotFound) {
  for (const char* target : {"/api/local/nope", "/api/local/", "/api/local/state/x", "/api/pair", "/api/x", "/nope",
                             "/phone", "/phone.js", "/index.html"}) {
    net::Response w = callLocal(console("GET", target));
    EXPECT_EQ(w.status, 404) << target;
    EXPECT_EQ(w.body, "404 page not found\n") << target;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8") << target;
  }
  net::Response w = callLocal(console("POST", "/nope", "{}"));
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(errorOf(w), "需要 GET 请求");
}

TEST_F(ConsoleTest, LicencesAreTheFontNotices) {
  net::Response w = callLocal(console("GET", "/licenses"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, office::Notices());
  EXPECT_THAT(w.body, HasSubstr("SIL OPEN FONT LICENSE"));
  w = callLocal(console("POST", "/licenses", "{}"));
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(errorOf(w), "需要 GET 请求");
}

// ---- Subsystem routes ------------------------------------------------------------------------

TEST_F(ConsoleTest, AbsentSubsystemsAnswerWithTheirFixedMessage) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/local/cloud/login", 503, "账号连接未启用"},
      {"GET", "/api/local/cloud/anything", 503, "账号连接未启用"},
      {"POST", "/api/local/update/auto", 503, "更新服务未启用"},
      {"GET", "/api/local/update/nope", 503, "更新服务未启用"},
      {"GET", "/api/local/schedules", 503, "定时任务服务未启用"},
      {"POST", "/api/local/schedules/add", 503, "定时任务服务未启用"},
      {"GET", "/api/local/execution/state", 503, "执行路由尚未初始化"},
      {"GET", "/api/local/artifacts", 404, ""},
      {"GET", "/api/local/artifact?id=1", 404, ""},
  };
  for (const Case& c : cases) {
    net::Response w = callLocal(console(c.method, c.target, "{}"));
    EXPECT_EQ(w.status, c.status) << c.target;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(w), c.error) << c.target;
    }
  }
  // The phone server never reaches them.
  net::Response w = callPhone(phoneRequest("GET", "/api/local/cloud/login"));
  EXPECT_EQ(w.status, 401);
}

TEST_F(ConsoleTest, SubsystemRoutesRunWithoutTheAgentLock) {
  auto* cloud = new FakeCloud(log);
  agent->cloud.reset(cloud);
  bool lockFree = false;
  cloud->onLocalAPI = [&] {
    std::unique_lock<std::mutex> lock = agent->lock();  // would deadlock if the router held mu
    lockFree = true;
  };
  net::Response w = callLocal(console("POST", "/api/local/cloud/login", "{}"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(body(w), Json({{"cloud", "/api/local/cloud/login"}}));
  EXPECT_TRUE(lockFree);
  agent->execution = std::make_unique<FakeExecution>(log);
  EXPECT_EQ(callLocal(console("GET", "/api/local/execution/state")).status, 200);
  EXPECT_TRUE(log.has("execution.localAPI /api/local/execution/state"));
}

TEST_F(ConsoleTest, UpdateRoutes) {
  auto* updater = new FakeUpdater(log);
  agent->updater.reset(updater);
  net::Response w = callLocal(console("POST", "/api/local/update/auto", R"({"enabled":false})"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(body(w), Json({{"auto_enabled", false}, {"state", "idle"}}));
  w = callLocal(console("POST", "/api/local/update/check", R"({"apply_now":true})"));
  EXPECT_EQ(w.status, 200);
  updater->checkError = Error("无法获取更新信息");
  w = callLocal(console("POST", "/api/local/update/check", "{}"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "无法获取更新信息");
  EXPECT_EQ(callLocal(console("POST", "/api/local/update/auto", R"({"enabled":1})")).status, 400);
  EXPECT_EQ(callLocal(console("GET", "/api/local/update/auto")).status, 405);
  EXPECT_EQ(callLocal(console("GET", "/api/local/update/nope")).status, 404);
  EXPECT_THAT(log.calls(), ElementsAre("updater.setAutoEnabled 0", "updater.checkNow", "updater.checkNow"));
}

TEST_F(ConsoleTest, ScheduleRoutes) {
  auto* scheduler = new FakeScheduler(log);
  agent->scheduler.reset(scheduler);
  net::Response w = callLocal(console("GET", "/api/local/schedules"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(body(w), Json({{"tasks", Json::array()}, {"running", false}}));
  w = callLocal(console("POST", "/api/local/schedules", "{}"));
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(errorOf(w), "需要 GET 请求");
  w = callLocal(console("POST", "/api/local/schedules/add", R"({"spec":"每天 9:00","prompt":"hi"})"));
  EXPECT_EQ(body(w).dump(), R"({"task":{"id":"t1"},"schedules":{"tasks":[],"running":false}})");
  w = callLocal(console("POST", "/api/local/schedules/run", R"({"id":"a"})"));
  EXPECT_EQ(body(w).dump(), R"({"ok":true,"schedules":{"tasks":[],"running":false}})");
  w = callLocal(console("POST", "/api/local/schedules/delete", R"({"id":"b"})"));
  EXPECT_EQ(body(w)["ok"], true);
  w = callLocal(console("POST", "/api/local/schedules/toggle", R"({"id":"c"})"));
  EXPECT_EQ(body(w)["task"]["id"], "c");
  // A prompt of 1000 characters of any script fits the add route's body; other bodies stay small.
  std::string prompt;
  for (int i = 0; i < 1000; ++i) prompt += "\\u5b57";
  const std::string longBody = R"({"spec":"每天 9:00","prompt":")" + prompt + R"("})";
  ASSERT_GT(longBody.size(), 6000u);
  w = callLocal(console("POST", "/api/local/schedules/add", longBody));
  EXPECT_EQ(w.status, 200);
  w = callLocal(console("POST", "/api/local/schedules/add", std::string(16385, ' ')));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "请求格式错误");
  w = callLocal(console("POST", "/api/local/schedules/run", R"({"id":")" + std::string(2100, 'a') + R"("})"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "请求格式错误");
  EXPECT_EQ(callLocal(console("GET", "/api/local/schedules/nope")).status, 404);
  EXPECT_EQ(callLocal(console("GET", "/api/local/schedulesx")).status, 404);
  scheduler->error = Error("未找到该定时任务");
  for (const char* route : {"add", "run", "delete", "toggle"}) {
    const std::string requestBody = std::string(route) == "add" ? R"({"spec":"x","prompt":"y"})" : R"({"id":"z"})";
    w = callLocal(console("POST", std::string("/api/local/schedules/") + route, requestBody));
    EXPECT_EQ(w.status, 400) << route;
    EXPECT_EQ(errorOf(w), "未找到该定时任务") << route;
  }
}


// ---- The fast path of the I/O threads -----------------------------------------------------------

class FastPathTest : public FrontTest {
protected:
  void SetUp() override {
    FrontTest::SetUp();
    fastLocal = fastHandler(*agent, true);
    fastPhone = fastHandler(*agent, false);
  }

  // The fast handler's answer, or nullopt when it declined.
  std::optional<net::Response> tryFast(bool isLocal, const net::Request& r) {
    net::Response w;
    if (!(isLocal ? fastLocal : fastPhone)(r, w)) return std::nullopt;
    return w;
  }

  // What changes when a route runs: the code, the attempts, the quit signal, the subsystem log.
  std::string effects() {
    auto lock = agent->lock();
    return phonePairing(*agent).code() + " " + std::to_string(phonePairing(*agent).attempts()) + " " + (phonePairing(*agent).pending() ? "pending" : "-") + " " +
           (agent->quitSignal().fired() ? "quit" : "-") + " " + std::to_string(log.calls().size());
  }

  net::FastHandler fastLocal;
  net::FastHandler fastPhone;
};

void expectSameResponse(const net::Response& fast, const net::Response& slow, const std::string& what) {
  EXPECT_EQ(fast.status, slow.status) << what;
  EXPECT_EQ(fast.headers.fields(), slow.headers.fields()) << what;
  EXPECT_EQ(fast.body, slow.body) << what;
}

TEST_F(FastPathTest, AnswersExactlyAsTheHandlerOrDeclinesWithoutAnyEffect) {
  agent->cloud = std::make_unique<FakeCloud>(log);
  net::Request noCookie = console("GET", "/api/local/state");
  noCookie.headers.remove("Cookie");
  net::Request foreignHost = console("GET", "/api/local/state");
  foreignHost.host = "localhost:8080";
  net::Request quitWithoutOrigin = console("POST", "/api/local/quit", "{}");
  quitWithoutOrigin.headers.remove("Origin");
  net::Request phoneForeignHost = phoneRequest("GET", "/api/pair/status");
  phoneForeignHost.host = "phone.example:8443";
  struct Case {
    const char* name;
    bool local;
    net::Request request;
    bool answered;  // by the fast handler; otherwise declined
  };
  const std::vector<Case> cases = {
      // Everything on whose way nothing waits: refusals, the key exchange, pages, the state.
      {"state", true, console("GET", "/api/local/state"), true},
      {"state by POST", true, console("POST", "/api/local/state", "{}"), true},
      {"no cookie", true, noCookie, true},
      {"foreign Host", true, foreignHost, true},
      {"PUT", true, console("PUT", "/api/local/state"), true},
      {"quit without Origin", true, quitWithoutOrigin, true},
      {"key exchange", true, console("GET", "/?key=" + agent->localKey()), true},
      {"wrong key", true, console("GET", "/?key=0"), true},
      {"licences", true, console("GET", "/licenses"), true},
      {"page", true, console("GET", "/"), true},
      {"page by POST", true, console("POST", "/style.css", "{}"), true},
      {"phone redirect", false, phoneRequest("GET", "/"), true},
      {"phone foreign Host", false, phoneForeignHost, true},
      // Every other route goes to a handler thread untouched.
      {"code", true, console("POST", "/api/local/code", "{}"), false},
      {"quit", true, console("POST", "/api/local/quit", "{}"), false},
      {"approve", true, console("POST", "/api/local/approve", R"({"allow":true})"), false},
      {"unknown route", true, console("GET", "/api/local/nope"), false},
      {"cloud route", true, console("POST", "/api/local/cloud/login", "{}"), false},
      {"absent scheduler", true, console("GET", "/api/local/schedules"), false},
      {"phone pair", false, phoneRequest("POST", "/api/pair", R"({"code":"000000","name":"x"})"), false},
      {"phone pair status", false, phoneRequest("GET", "/api/pair/status"), false},
      {"phone asks for the console state", false, phoneRequest("GET", "/api/local/state"), false},
  };
  for (const Case& c : cases) {
    const std::string before = effects();
    const std::optional<net::Response> fast = tryFast(c.local, c.request);
    EXPECT_EQ(fast.has_value(), c.answered) << c.name;
    if (fast) {
      // Answered: the handler would have said exactly the same (the clock stands still).
      expectSameResponse(*fast, c.local ? callLocal(c.request) : callPhone(c.request), c.name);
    } else {
      EXPECT_EQ(effects(), before) << c.name << ": a declined request had an effect";
    }
  }
  // The declined routes still work through the handler.
  EXPECT_EQ(callLocal(console("POST", "/api/local/cloud/login", "{}")).status, 200);
  EXPECT_TRUE(log.has("cloud.localAPI /api/local/cloud/login"));
  EXPECT_EQ(callLocal(console("POST", "/api/local/quit", "{}")).status, 200);
  EXPECT_TRUE(agent->quitSignal().fired());
}

TEST_F(FastPathTest, StateIsLeftToTheHandlerWhileTheAgentLockIsTaken) {
  const net::Request r = console("GET", "/api/local/state");
  std::unique_lock<std::mutex> held = agent->lock();  // a route holding mu for a long time
  auto declined = std::async(std::launch::async, [&] { return tryFast(true, r).has_value(); });
  const bool returned = declined.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the fast handler waited for mu";
  // Checks that need no lock are still answered at once.
  net::Request noCookie = r;
  noCookie.headers.remove("Cookie");
  auto refused = std::async(std::launch::async, [&] { return tryFast(true, noCookie); });
  EXPECT_EQ(refused.wait_for(5s), std::future_status::ready);
  held.unlock();
  EXPECT_FALSE(declined.get());
  const auto refusal = refused.get();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 401);
  // With mu free again, the state is answered on the fast path.
  const auto answer = tryFast(true, r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(FastPathTest, KeepsTheRequestBookkeepingOfClose) {
  // Declined and answered requests alike leave the handler, so close() does not wait for them.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(tryFast(true, console("GET", "/api/local/state")));
    EXPECT_FALSE(tryFast(true, console("POST", "/api/local/code", "{}")));
  }
  agent->close();
  // After close() a request is refused on the fast path too, and reaches no route.
  const auto closed = tryFast(true, console("GET", "/api/local/state"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 503);
  EXPECT_EQ(errorOf(*closed), "程序正在退出");
  const auto closedRoute = tryFast(true, console("POST", "/api/local/code", "{}"));
  ASSERT_TRUE(closedRoute);
  EXPECT_EQ(closedRoute->status, 503);
}

// ---- Through real servers ---------------------------------------------------------------------

namespace e2e {

// One server serving on its own thread; shut down (joining every handler) before the agent goes.
// The listener is opened first, so that the agent's front fields can be set before serving.
class Serving {
public:
  Serving() {
    auto listener = net::Listener::listen("127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error().message());
    listener_.emplace(std::move(*listener));
  }
  ~Serving() { stop(); }
  std::string hostPort() const { return listener_->hostPort(); }
  void start(net::Handler handler, net::ServerOptions options) {
    auto server = net::Server::create(std::move(handler), std::move(options));
    if (!server) throw std::runtime_error(server.error().message());
    server_ = std::move(*server);
    thread_ = std::thread([this] { served_ = server_->serve(*listener_); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    server_->shutdown(std::chrono::steady_clock::now() + 3s);
    thread_.join();
  }

private:
  std::optional<net::Listener> listener_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  Error served_;
};

}  // namespace e2e

class RealServerTest : public FrontTest {
protected:
  std::optional<net::ClientReply> send(const net::HttpClient& client, std::string method, std::string url,
                                       std::vector<std::pair<std::string, std::string>> headers = {},
                                       std::string requestBody = {}) {
    net::ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    for (auto& [name, value] : headers) request.headers.add(name, value);
    request.body = std::move(requestBody);
    request.timeout = 5000ms;
    net::ClientError error;
    auto reply = client.send(request, Context(), &error);
    EXPECT_TRUE(reply) << error.detail;
    return reply;
  }
};

TEST_F(RealServerTest, ConsoleLogsInThroughTheKeyAndServesFromTheCookie) {
  e2e::Serving console;
  agent->localOrigin = "http://" + console.hostPort();
  console.start(localHandler(*agent), {});
  const std::string base = agent->localOrigin;
  net::HttpClient client;

  auto r = send(client, "GET", base + "/api/local/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);

  r = send(client, "GET", base + "/?key=" + agent->localKey());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->headers.get("Location"), "/");
  EXPECT_EQ(r->headers.get("Referrer-Policy"), "no-referrer");

  r = send(client, "GET", base + "/api/local/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto parsed = parseJson(r->body, 1 << 20);
  ASSERT_TRUE(parsed);
  const std::string code = (*parsed)["code"].get<std::string>();

  const std::vector<std::pair<std::string, std::string>> jsonPost = {{"Origin", base},
                                                                      {"Content-Type", "application/json"}};
  r = send(client, "POST", base + "/api/local/code", jsonPost, "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  EXPECT_NE(currentCode(), code);

  // DNS rebinding: the same socket reached under another name.
  const std::string port = console.hostPort().substr(console.hostPort().find(':') + 1);
  r = send(client, "GET", base + "/api/local/state", {{"Host", "localhost:" + port}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "{\"error\":\"仅允许本机访问\"}\n");
  // A cross-site POST carries the cookie but not the origin.
  r = send(client, "POST", base + "/api/local/quit", {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
           "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_FALSE(agent->quitSignal().fired());

  console.stop();
  agent->close();
}

// The console as the client serves it: the fast handler on the one I/O thread.
net::ServerOptions consoleOptions(Agent& agent) {
  net::ServerOptions options;
  options.fastHandler = fastHandler(agent, true);
  return options;
}

TEST_F(RealServerTest, HeldAgentLockStallsNoOtherConsoleRequest) {
  e2e::Serving console;
  agent->localOrigin = "http://" + console.hostPort();
  console.start(localHandler(*agent), consoleOptions(*agent));
  const std::string base = agent->localOrigin;
  const std::vector<std::pair<std::string, std::string>> owner = {
      {"Cookie", std::string(kOwnerCookie) + "=" + agent->localKey()}};
  net::HttpClient client;
  auto r = send(client, "GET", base + "/api/local/state", owner);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // A route holds mu (some hold it for up to 20 s): state requests wait for it on handler
  // threads, while the I/O thread goes on answering everything else.
  std::unique_lock<std::mutex> held = agent->lock();
  std::vector<std::future<std::optional<net::ClientReply>>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return send(client, "GET", base + "/api/local/state", owner); }));
  }
  for (int i = 0; i < 3; ++i) {
    r = send(client, "GET", base + "/licenses", owner);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = send(client, "GET", base + "/api/local/state");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  held.unlock();
  for (auto& w : waiting) {
    const auto reply = w.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(parseJson(reply->body, 1 << 20));
  }
  console.stop();
  agent->close();
}

TEST_F(RealServerTest, TeardownWithStateRequestsInFlight) {
  e2e::Serving console;
  agent->localOrigin = "http://" + console.hostPort();
  console.start(localHandler(*agent), consoleOptions(*agent));
  net::ClientRequest request;
  request.url = agent->localOrigin + "/api/local/state";
  request.headers.add("Cookie", std::string(kOwnerCookie) + "=" + agent->localKey());
  request.timeout = 2000ms;
  // Pollers like the native window's, but without pause, until the server is gone.
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 3; ++i) {
    pollers.emplace_back([&] {
      net::HttpClient client;
      for (;;) {
        auto reply = client.send(request, Context());
        if (!reply) return;
        if (reply->status == 200) {
          ++answered;
        } else {
          ++wrong;
        }
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (answered.load() < 30 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_GE(answered.load(), 30);
  // The order of agent.h: the server first (no handler runs after it returns), then the agent.
  console.stop();
  agent->close();
  for (auto& t : pollers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(agent->closed());
}

TEST_F(RealServerTest, PhonePairsOverHttps) {
  net::ServerOptions options;
  options.tls = true;
  options.identity = TestCa::instance().issue({"127.0.0.1"});
  e2e::Serving phoneServer;
  agent->phoneHosts = {phoneServer.hostPort()};
  agent->allowedNetworks = {Ipv4Prefix{{127, 0, 0, 0}, 8}};
  phoneServer.start(phoneHandler(*agent), options);
  const std::string base = "https://" + phoneServer.hostPort();
  net::ClientOptions clientOptions;
  clientOptions.extraCaPem = TestCa::instance().caPem();
  clientOptions.useSystemCa = false;
  net::HttpClient client(clientOptions);
  const std::vector<std::pair<std::string, std::string>> jsonPost = {{"Origin", base},
                                                                      {"Content-Type", "application/json"}};

  auto r = send(client, "POST", base + "/api/pair", jsonPost, Json{{"code", currentCode()}, {"name", "测试手机"}}.dump());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "{\"state\":\"waiting\"}\n");
  EXPECT_EQ(state()["pending"], Json({{"name", "测试手机"}, {"peer", "127.0.0.1"}}));

  ASSERT_EQ(callLocal(console("POST", "/api/local/approve", R"({"allow":true})")).status, 200);
  r = send(client, "GET", base + "/api/pair/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"state\":\"approved\"}\n");
  EXPECT_EQ(r->headers.all("Set-Cookie").size(), 2u);

  r = send(client, "GET", base + "/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(parseJson(r->body, 1 << 20).value()["name"], "测试手机");

  phoneServer.stop();
  agent->close();
}

}  // namespace
}  // namespace zelt::test
