// Pairing of a phone by code and console approval, the session handover and the session's life.
#include "phone/pairing.h"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "front/front_fixture.h"
#include "support/matchers.h"

namespace zelt::test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::string_view kClearPending = "zelt_pair_pending=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict";

class PairingTest : public FrontTest {
protected:
  net::Response pair(const std::string& code, const std::string& name = "我的手机", const std::string& peer = kPhonePeer) {
    return callPhone(phoneRequest("POST", "/api/pair", Json{{"code", code}, {"name", name}}.dump(), {}, peer));
  }
  // The ticket from a successful pair reply.
  static std::string ticketOf(const net::Response& w) {
    const std::string header = w.headers.get("Set-Cookie");
    const std::string prefix = "zelt_pair_pending=";
    if (header.rfind(prefix, 0) != 0) return {};
    return header.substr(prefix.size(), header.find(';') - prefix.size());
  }
  net::Response poll(const std::string& ticket, const std::string& peer = kPhonePeer) {
    return callPhone(phoneRequest("GET", "/api/pair/status", {}, "zelt_pair_pending=" + ticket, peer));
  }
  net::Response approve(bool allow) {
    return callLocal(console("POST", "/api/local/approve", Json{{"allow", allow}}.dump()));
  }
  net::Response phoneStatus(const std::string& token, const std::string& peer = kPhonePeer) {
    return callPhone(phoneRequest("GET", "/api/status", {}, "zelt_phone=" + token, peer));
  }
  // Pairs and approves; returns the session token handed to the phone.
  std::string pairFully() {
    net::Response w = pair(currentCode());
    EXPECT_EQ(w.status, 200) << w.body;
    const std::string ticket = ticketOf(w);
    EXPECT_EQ(approve(true).status, 200);
    w = poll(ticket);
    const std::string header = w.headers.all("Set-Cookie").empty() ? "" : w.headers.all("Set-Cookie").front();
    const auto start = header.find('=') + 1;
    return header.substr(start, header.find(';') - start);
  }
};

TEST(PairingCodeTest, SixDigitsWithLeadingZeros) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = newPairingCode();
    ASSERT_EQ(code.size(), 6u);
    for (char c : code) ASSERT_TRUE(c >= '0' && c <= '9') << code;
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 1990u) << "codes repeat far more often than a uniform draw would";
}

TEST_F(PairingTest, PairApproveAndHandOverTheSession) {
  const std::string code = currentCode();
  net::Response w = pair(code, "  我的手机 ");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(body(w), Json({{"state", "waiting"}}));
  const std::string ticket = ticketOf(w);
  ASSERT_THAT(ticket, MatchesPattern("[0-9a-f]{64}"));
  EXPECT_THAT(w.headers.all("Set-Cookie"),
              ElementsAre("zelt_pair_pending=" + ticket + "; Path=/; Max-Age=120; HttpOnly; Secure; SameSite=Strict"));

  Json s = state();
  EXPECT_EQ(s["code"], "") << "the code is used up";
  EXPECT_EQ(s["pending"], Json({{"name", "我的手机"}, {"peer", kPhonePeer}}));
  EXPECT_TRUE(s["phone"].is_null());

  w = poll(ticket);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(body(w), Json({{"state", "waiting"}}));
  EXPECT_FALSE(w.headers.has("Set-Cookie"));

  clock.advance(10s);
  ASSERT_EQ(approve(true).status, 200);
  s = state();
  EXPECT_TRUE(s["pending"].is_null()) << "only a waiting pairing is shown";
  EXPECT_EQ(s["phone"], Json({{"expires", formatRFC3339Local(clock.now() + 8h)}, {"name", "我的手机"},
                              {"peer", kPhonePeer}}));

  w = poll(ticket);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(body(w), Json({{"state", "approved"}}));
  const auto cookies = w.headers.all("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_THAT(cookies[0], MatchesPattern(
                              "zelt_phone=[0-9a-f]{64}; Path=/; Max-Age=28800; HttpOnly; Secure; SameSite=Strict"));
  EXPECT_EQ(cookies[1], kClearPending);
  const std::string token = cookies[0].substr(11, 64);

  w = poll(ticket);
  EXPECT_EQ(w.status, 401) << "the pairing is gone";
  EXPECT_EQ(errorOf(w), "配对已失效，请重新获取配对码");

  w = phoneStatus(token);
  ASSERT_EQ(w.status, 200) << w.body;
  Json status = body(w);
  EXPECT_EQ(status["name"], "我的手机");
  EXPECT_EQ(status["expires"], formatRFC3339Local(clock.now() + 8h));
  EXPECT_EQ(status["tasks"], Json::array());
  EXPECT_EQ(status["workspace"], (sandbox.path() / "workspace").string());
}

TEST_F(PairingTest, SessionIsBoundToTokenAndAddress) {
  const std::string token = pairFully();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(phoneStatus(token).status, 200);
  std::string other = token;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  const std::vector<std::pair<std::string, std::string>> refused = {
      {token, "192.168.1.21"},  // DHCP gave the phone a new address
      {other, kPhonePeer},
      {"", kPhonePeer},
      {token.substr(0, 63), kPhonePeer},
  };
  for (const auto& [t, peer] : refused) {
    net::Response w = phoneStatus(t, peer);
    EXPECT_EQ(w.status, 401) << t << " " << peer;
    EXPECT_EQ(errorOf(w), "未连接电脑或连接已过期，请重新配对");
  }
  // Known phone paths a paired phone may not reach yet, and unknown ones, are not found.
  for (const char* path : {"/api/nope", "/api/local/state"}) {
    EXPECT_EQ(callPhone(phoneRequest("GET", path, {}, "zelt_phone=" + token)).status, 404) << path;
  }
}

TEST_F(PairingTest, FiveWrongCodesUseTheCodeUp) {
  const std::string code = currentCode();
  const std::string wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) {
    net::Response w = pair(wrong);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(errorOf(w), "配对码错误");
  }
  net::Response w = pair(code);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(errorOf(w), "配对码已失效，请在电脑端刷新");
  EXPECT_EQ(currentCode(), "");
  ASSERT_EQ(callLocal(console("POST", "/api/local/code", "{}")).status, 200);
  EXPECT_EQ(pair(currentCode()).status, 200);
}

TEST_F(PairingTest, RefusalsInTheirOrder) {
  const std::string code = currentCode();
  struct Case {
    const char* name;
    std::string code;
    std::string deviceName;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty code", "", "p", 403, "配对码错误"},
      {"code with a space", code + " ", "p", 403, "配对码错误"},
      {"blank name", code, "   ", 400, "设备名称为 1–80 字节"},
      {"81-byte name", code, std::string(81, 'n'), 400, "设备名称为 1–80 字节"},
  };
  int attempts = 0;
  for (const Case& c : cases) {
    net::Response w = pair(c.code, c.deviceName);
    ++attempts;
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(errorOf(w), c.error) << c.name;
    EXPECT_FALSE(w.headers.has("Set-Cookie")) << c.name;
    {
      auto lock = agent->lock();
      EXPECT_EQ(phonePairing(*agent).attempts(), attempts) << c.name << ": every check past the code's validity counts";
    }
    EXPECT_EQ(currentCode(), code) << c.name << ": the code stays for a corrected retry";
  }
  // Malformed bodies are refused before anything counts.
  for (const std::string& text : {std::string(R"({"code":"1","name":"p","x":1})"), std::string("{")}) {
    EXPECT_EQ(callPhone(phoneRequest("POST", "/api/pair", text)).status, 400);
  }
  EXPECT_EQ(callPhone(phoneRequest("GET", "/api/pair")).status, 405);
  {
    auto lock = agent->lock();
    EXPECT_EQ(phonePairing(*agent).attempts(), attempts);
  }
  // An 80-byte name (27 Chinese characters are 81 bytes, 26 are 78) is accepted with the fifth try.
  net::Response w = pair(code, std::string(80, 'n'));
  EXPECT_EQ(w.status, 200) << w.body;
}

TEST_F(PairingTest, CodeExpiresAfter120Seconds) {
  const std::string code = currentCode();
  clock.advance(120s);
  net::Response w = pair(code);
  EXPECT_EQ(w.status, 429);
  auto lock = agent->lock();
  EXPECT_EQ(phonePairing(*agent).attempts(), 0) << "an expired code counts nothing";
}

TEST_F(PairingTest, CodeWorksUntilJustBeforeItsExpiry) {
  const std::string code = currentCode();
  clock.advance(119s);
  EXPECT_EQ(pair(code).status, 200);
}

TEST_F(PairingTest, StatusPollNeedsTicketSameAddressAndLife) {
  net::Response w = pair(currentCode());
  const std::string ticket = ticketOf(w);
  EXPECT_EQ(poll(ticket, "192.168.1.30").status, 401);
  EXPECT_EQ(poll("").status, 401);
  EXPECT_EQ(poll(std::string(64, '0')).status, 401);
  EXPECT_EQ(callPhone(phoneRequest("GET", "/api/pair/status")).status, 401);
  w = callPhone(phoneRequest("POST", "/api/pair/status", "{}", "zelt_pair_pending=" + ticket));
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(errorOf(w), "需要 GET 请求");
  EXPECT_EQ(poll(ticket).status, 200);
  clock.advance(120s);
  EXPECT_EQ(poll(ticket).status, 401);
  w = approve(true);
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(errorOf(w), "没有有效的配对请求");
}

TEST_F(PairingTest, DeniedPairingAndTheConsumedCode) {
  const std::string ticket = ticketOf(pair(currentCode()));
  ASSERT_EQ(approve(false).status, 200);
  net::Response w = poll(ticket);
  EXPECT_EQ(body(w), Json({{"state", "denied"}}));
  EXPECT_FALSE(w.headers.has("Set-Cookie"));
  EXPECT_TRUE(state()["phone"].is_null());
  EXPECT_EQ(approve(true).status, 409) << "a decided pairing cannot be decided again";
  w = pair("123456", "second phone", "192.168.1.40");
  EXPECT_EQ(w.status, 429);
  ASSERT_EQ(callLocal(console("POST", "/api/local/code", "{}")).status, 200);
  EXPECT_EQ(poll(ticket).status, 401) << "the refresh dropped the denied pairing";
  EXPECT_EQ(pair(currentCode(), "second phone", "192.168.1.40").status, 200);
}

TEST_F(PairingTest, ApproveNeedsAPendingPairing) {
  net::Response w = approve(true);
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(errorOf(w), "没有有效的配对请求");
  EXPECT_TRUE(state()["phone"].is_null());
  EXPECT_EQ(callLocal(console("POST", "/api/local/approve", R"({"allow":true,"x":1})")).status, 400);
}

TEST_F(PairingTest, WhilePairedNoNewCodeAndNoSecondPhone) {
  const std::string token = pairFully();
  net::Response w = callLocal(console("POST", "/api/local/code", "{}"));
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(errorOf(w), "请先断开手机连接");
  w = pair("000000", "other", "192.168.1.40");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(errorOf(w), "电脑已有连接，请先在电脑端断开");

  ASSERT_EQ(callLocal(console("POST", "/api/local/revoke", "{}")).status, 200);
  EXPECT_EQ(phoneStatus(token).status, 401);
  Json s = state();
  EXPECT_TRUE(s["phone"].is_null());
  EXPECT_THAT(s["code"].get<std::string>(), MatchesPattern("[0-9]{6}"));
  EXPECT_EQ(s["code_expires"], formatRFC3339Local(clock.now() + 120s));
}

TEST_F(PairingTest, SessionEndsAfterEightHoursOnTheNextLockedRequest) {
  const std::string token = pairFully();
  clock.advance(8h - 1s);
  EXPECT_EQ(phoneStatus(token).status, 200);
  clock.advance(1s);
  // Requests that stop before the locked routing step leave the session alone.
  EXPECT_EQ(callPhone(phoneRequest("GET", "/style.css", {}, "zelt_phone=" + token)).status, 200);
  {
    auto lock = agent->lock();
    EXPECT_TRUE(phonePairing(*agent).phone().has_value());
  }
  // The console's own request revokes it before it is served.
  Json s = state();
  EXPECT_TRUE(s["phone"].is_null());
  EXPECT_EQ(s["code"], "");
  EXPECT_EQ(phoneStatus(token).status, 401);
}

TEST_F(PairingTest, ExpiredSessionIsRevokedByAPhoneRequestToo) {
  const std::string token = pairFully();
  clock.advance(8h);
  EXPECT_EQ(phoneStatus(token).status, 401);
  auto lock = agent->lock();
  EXPECT_FALSE(phonePairing(*agent).phone().has_value());
}

TEST_F(PairingTest, UnclaimedApprovalIsDroppedWithThePairing) {
  const std::string ticket = ticketOf(pair(currentCode()));
  clock.advance(60s);
  ASSERT_EQ(approve(true).status, 200);
  clock.advance(59s);
  EXPECT_FALSE(state()["phone"].is_null()) << "still within the pairing's life";
  clock.advance(1s);
  Json s = state();
  EXPECT_TRUE(s["phone"].is_null()) << "nobody holds the session";
  EXPECT_TRUE(s["pending"].is_null());
  EXPECT_EQ(poll(ticket).status, 401);
  EXPECT_EQ(callLocal(console("POST", "/api/local/code", "{}")).status, 200) << "new codes work again";
  EXPECT_EQ(pair(currentCode()).status, 200);
}

TEST_F(PairingTest, RevokeCancelsTheSessionsTasksOnly) {
  const std::string token = pairFully();
  // Shared with the task, which the agent's teardown cancels again after this body has ended.
  auto cancelled = std::make_shared<int>(0);
  std::shared_ptr<FileTask> planned, running, foreign;
  {
    auto lock = agent->lock();
    planned = std::make_shared<FileTask>();
    planned->id = "p";
    planned->state = TaskState::planned;
    planned->owner = token;
    running = std::make_shared<FileTask>();
    running->state = TaskState::running;
    running->owner = token;
    running->cancel = [cancelled] { ++*cancelled; };
    foreign = std::make_shared<FileTask>();
    foreign->state = TaskState::planned;
    foreign->owner = "cloud:device";
    fileTasks(*agent).tasks() = {planned, running, foreign};
  }
  EXPECT_EQ(body(phoneStatus(token))["tasks"].size(), 2u) << "the phone sees its own tasks only";
  ASSERT_EQ(callLocal(console("POST", "/api/local/revoke", "{}")).status, 200);
  auto lock = agent->lock();
  EXPECT_EQ(planned->state, TaskState::cancelled);
  EXPECT_EQ(planned->message, "电脑授权已撤销");
  EXPECT_EQ(*cancelled, 1);
  EXPECT_EQ(foreign->state, TaskState::planned);
}

TEST_F(PairingTest, PhoneCancelsItsOwnTask) {
  const std::string token = pairFully();
  auto task = std::make_shared<FileTask>();
  task->id = std::string(64, 'a');
  task->state = TaskState::planned;
  task->owner = token;
  auto other = std::make_shared<FileTask>();
  other->id = std::string(64, 'b');
  other->state = TaskState::planned;
  other->owner = "cloud:device";
  {
    auto lock = agent->lock();
    fileTasks(*agent).tasks() = {task, other};
  }
  auto cancel = [&](const std::string& id) {
    return callPhone(phoneRequest("POST", "/api/tasks/cancel", Json{{"id", id}}.dump(), "zelt_phone=" + token));
  };
  for (const std::string& id : {other->id, std::string(), std::string(64, 'c')}) {
    net::Response w = cancel(id);
    EXPECT_EQ(w.status, 404) << id;
    EXPECT_EQ(errorOf(w), "任务不存在");
  }
  EXPECT_EQ(cancel(task->id).status, 200);
  auto lock = agent->lock();
  EXPECT_EQ(task->state, TaskState::cancelled);
  EXPECT_EQ(task->message, "已取消");
  EXPECT_EQ(other->state, TaskState::planned);
}

TEST_F(PairingTest, StaticPagesOfThePhoneNeedNoSession) {
  net::Response w = callPhone(phoneRequest("GET", "/"));
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.get("Location"), "/phone");
  for (const char* path : {"/phone", "/phone.js", "/style.css"}) {
    EXPECT_EQ(callPhone(phoneRequest("GET", path)).status, 200) << path;
  }
  for (const char* path : {"/desktop.js", "/artifacts", "/artifacts.js"}) {
    EXPECT_EQ(callPhone(phoneRequest("GET", path)).status, 404) << path;
  }
  w = callPhone(phoneRequest("POST", "/phone", "{}"));
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(errorOf(w), "需要 GET 请求");
}

}  // namespace
}  // namespace zelt::test
