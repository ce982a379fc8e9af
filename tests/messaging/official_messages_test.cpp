// The official messaging API: the call, the token cache and the send, against the loopback fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/fake_center.h"
#include "messaging/official_messages.h"
#include "messaging/router_fixture.h"
#include "support/fake_official_api.h"
#include "support/latch.h"

namespace zelt::test {
namespace {

using namespace std::chrono_literals;

const std::string kWecom = FakeOfficialApi::kWecomPath;
const std::string kService = FakeOfficialApi::kServicePath;
const std::string kToken = FakeOfficialApi::kTokenPath;

class OfficialTest : public RouterTest {
protected:
  RouterOptions officialOptions(std::string base = {}) {
    RouterOptions o = options();
    o.officialBase = base.empty() ? api.base() : base;
    o.transport.extraCaPem = api.trustPem();
    o.officialTimeout = 5s;
    return o;
  }
  std::unique_ptr<ExecutionRouter> makeOfficial(std::string base = {}) {
    auto router = make(officialOptions(std::move(base)));
    if (router) {
      EXPECT_FALSE(router->configure(officialConfig()));
    }
    return router;
  }
  // The reservation of a chat step that sends `text` to `name` as receipt `receipt`.
  ExecutionRouter::Reservation reservation(ExecutionRouter& router, std::string receipt, std::string name,
                                           std::string text, int* calls = nullptr) {
    return [&router, receipt, name, text, calls]() {
      if (calls != nullptr) ++*calls;
      return router.reserve(Context(), kAccount, receipt, personStep(name, text));
    };
  }
  OfficialRecipient wecom() { return officialConfig().recipients[0]; }
  OfficialRecipient service() { return officialConfig().recipients[1]; }

  FakeOfficialApi api{stateDir() / "execution.json"};
};

std::string refused(long long code) {
  return std::string(kOfficialRefusedPrefix) + std::to_string(code) + std::string(kOfficialRefusedSuffix);
}

TEST(FormEncodeTest, SortsByNameAndEscapesLikeAForm) {
  EXPECT_EQ(formEncode({{"b", "x y"}, {"a", "1&2=3"}, {"c", "中"}}), "a=1%262%3D3&b=x+y&c=%E4%B8%AD");
  EXPECT_EQ(formEncode({}), "");
  EXPECT_EQ(formEncode({{"k", "-_.~AZaz09"}}), "k=-_.~AZaz09");
}

TEST(OfficialBaseTest, OnlyHttpsOrigins) {
  for (const char* good : {"https://api.example", "https://api.example/", "https://127.0.0.1:8443"}) {
    EXPECT_TRUE(validOfficialBase(good)) << good;
  }
  for (const char* bad : {"", "http://api.example", "https://", "https://u@api.example", "https://api.example/x",
                          "https://api.example?q", "https://api.example#f", "ftp://api.example"}) {
    EXPECT_FALSE(validOfficialBase(bad)) << bad;
  }
}

TEST_F(OfficialTest, AWecomSendPostsItsBodyAfterBothKeysAreOnDisk) {
  auto router = makeOfficial();
  ASSERT_TRUE(router);
  auto sent = router->sendOfficial(Context(), "明天<见>", reservation(*router, "r-1", "张三", "明天<见>"), wecom());
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, std::string(kOfficialAccepted) + "msg-1");

  const auto tokens = api.calls(kToken);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "GET");
  EXPECT_EQ(tokens[0].contentType, "application/json");
  EXPECT_EQ(tokens[0].corpID, "corp-1");
  EXPECT_EQ(tokens[0].secret, "secret-1");

  const auto sends = api.sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].method, "POST");
  EXPECT_EQ(sends[0].path, kWecom);
  EXPECT_EQ(sends[0].contentType, "application/json");
  EXPECT_EQ(sends[0].accessToken, "token-1");
  EXPECT_EQ(sends[0].body,
            R"({"touser":"zhangsan","msgtype":"text","text":{"content":"明天\u003c见\u003e"},"agentid":1000002,)"
            R"("enable_duplicate_check":1,"duplicate_check_interval":300})");
  EXPECT_TRUE(FakeOfficialApi::bothAttempting(sends[0], taskKeyOf("r-1"), contentKeyOf(personStep("张三", "明天<见>"))));
  EXPECT_EQ(disk()["records"][taskKeyOf("r-1")]["state"], "accepted");
  EXPECT_EQ(router->blocked(), "");
}

TEST_F(OfficialTest, ACustomerServiceSendCarriesTheServiceAndAFreshMessageId) {
  auto router = makeOfficial();
  ASSERT_TRUE(router);
  ASSERT_TRUE(router->sendOfficial(Context(), "你好", reservation(*router, "r-1", "客户李四", "你好"), service()));
  clock.advance(1min);
  ASSERT_TRUE(router->sendOfficial(Context(), "再见", reservation(*router, "r-2", "客户李四", "再见"), service()));
  const auto sends = api.sends();
  ASSERT_EQ(sends.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& send : sends) {
    EXPECT_EQ(send.path, kService);
    Json body = *parseJson(send.body, send.body.size());
    ASSERT_EQ(body.size(), 5u) << send.body;
    EXPECT_EQ(body["touser"], "wm-lisi");
    EXPECT_EQ(body["msgtype"], "text");
    EXPECT_EQ(body["open_kfid"], "wk-service");
    const std::string msgid = body["msgid"].get<std::string>();
    EXPECT_EQ(msgid.size(), 32u);
    EXPECT_EQ(msgid.find_first_not_of("0123456789abcdef"), std::string::npos) << msgid;
    ids.push_back(msgid);
  }
  EXPECT_EQ(*parseJson(sends[0].body, 1000), (Json{{"touser", "wm-lisi"}, {"msgtype", "text"}, {"text", {{"content", "你好"}}},
                                                  {"open_kfid", "wk-service"}, {"msgid", ids[0]}}));
  EXPECT_NE(ids[0], ids[1]);
  // One token for both.
  EXPECT_EQ(api.calls(kToken).size(), 1u);
}

TEST_F(OfficialTest, TheTokenIsCachedForItsLifetimeLessAMinute) {
  const struct {
    Json expiresIn;
    std::optional<std::chrono::seconds> cached;  // none: refused
  } cases[] = {{7200, 7140s}, {120, 60s}, {119, std::nullopt}, {"7200", std::nullopt}, {nullptr, std::nullopt},
               {7200.5, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(encodeJson(c.expiresIn));
    api.setExpiresIn(c.expiresIn);
    auto router = makeOfficial();
    ASSERT_TRUE(router);
    const std::size_t before = api.calls(kToken).size();
    auto token = router->officialToken(Context());
    if (!c.cached) {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().message(), kOfficialTokenInvalid);
      continue;
    }
    ASSERT_TRUE(token) << token.error().message();
    clock.advance(*c.cached - 1s);
    EXPECT_EQ(*router->officialToken(Context()), *token);
    EXPECT_EQ(api.calls(kToken).size(), before + 1);
    clock.advance(1s);
    EXPECT_NE(*router->officialToken(Context()), *token);
    EXPECT_EQ(api.calls(kToken).size(), before + 2);
  }
}

TEST_F(OfficialTest, AFailedTokenBlocksSendingAndNothingIsReserved) {
  api.setCredentials("corp-1", "another secret");
  auto router = makeOfficial();
  ASSERT_TRUE(router);
  int reservations = 0;
  auto sent = router->sendOfficial(Context(), "x", reservation(*router, "r-1", "张三", "x", &reservations), wecom());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), refused(40001));
  EXPECT_EQ(reservations, 0);
  EXPECT_TRUE(api.sends().empty());
  EXPECT_EQ(router->blocked(), refused(40001));
  EXPECT_EQ(disk()["blocked"], refused(40001));
  EXPECT_TRUE(disk()["records"].empty());
}

TEST_F(OfficialTest, WithoutAUsableSecretNoRequestIsMade) {
  {
    auto router = makeOfficial();
    ASSERT_TRUE(router);
  }
  protector.canUnprotect = false;
  auto router = make(officialOptions());
  ASSERT_TRUE(router);
  int reservations = 0;
  auto sent = router->sendOfficial(Context(), "x", reservation(*router, "r-1", "张三", "x", &reservations), wecom());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), kOfficialIncomplete);
  EXPECT_EQ(reservations, 0);
  EXPECT_TRUE(api.calls().empty());
  EXPECT_EQ(router->blocked(), kOfficialIncomplete);
}

TEST_F(OfficialTest, EveryDoubtfulAnswerAfterTheReservationLeavesItUncertainAndBlocked) {
  const std::string ok = R"({"errcode":0,"msgid":"m-1"})";
  std::string big = R"({"errcode":0,"msgid":"m-1","pad":")";
  big += std::string(65537 - big.size() - 2, 'p') + "\"}";
  const struct {
    const char* name;
    CannedReply answer;
    std::string error;
  } cases[] = {
      {"errcode 42001", CannedReply::json(200, R"({"errcode":42001,"errmsg":"expired"})"), refused(42001)},
      {"a negative errcode", CannedReply::json(200, R"({"errcode":-1})"), refused(-1)},
      {"an invalid user", CannedReply::json(200, R"({"errcode":0,"msgid":"m","invaliduser":"zhangsan"})"),
       std::string(kOfficialRecipientRefused)},
      {"an unlicensed user", CannedReply::json(200, R"({"errcode":0,"msgid":"m","unlicenseduser":"zhangsan"})"),
       std::string(kOfficialRecipientRefused)},
      {"an empty msgid", CannedReply::json(200, R"({"errcode":0,"msgid":""})"), std::string(kOfficialNoMessageID)},
      {"no msgid", CannedReply::json(200, R"({"errcode":0})"), std::string(kOfficialNoMessageID)},
      {"a redirect", CannedReply::redirect(302, "https://elsewhere.invalid/"),
       std::string(kOfficialHttpPrefix) + "302" + std::string(kOfficialHttpSuffix)},
      {"a server error", CannedReply::json(500, ok), std::string(kOfficialHttpPrefix) + "500" + std::string(kOfficialHttpSuffix)},
      {"not JSON", CannedReply::text(200, "<html>ok</html>"), std::string(kOfficialUnverifiable)},
      {"no errcode", CannedReply::json(200, R"({"msgid":"m"})"), std::string(kOfficialUnverifiable)},
      {"errcode as text", CannedReply::json(200, R"({"errcode":"0","msgid":"m"})"), std::string(kOfficialUnverifiable)},
      {"errcode as fraction", CannedReply::json(200, R"({"errcode":0.0,"msgid":"m"})"), std::string(kOfficialUnverifiable)},
      {"not an object", CannedReply::json(200, "[0]"), std::string(kOfficialUnverifiable)},
      {"65537 bytes", CannedReply::json(200, big), std::string(kOfficialUnverifiable)},
      {"too late", CannedReply::json(200, ok).after(6s), std::string(kOfficialConnectionLost)},
  };
  int receipt = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ledger());
    RouterOptions o = officialOptions();
    o.officialTimeout = 2s;
    auto router = make(std::move(o));
    ASSERT_TRUE(router);
    ASSERT_FALSE(router->configure(officialConfig()));
    api.script(kWecom, {c.answer});
    const std::size_t before = api.sends().size();
    const std::string id = "r-" + std::to_string(++receipt);
    auto sent = router->sendOfficial(Context(), "x", reservation(*router, id, "张三", "x"), wecom());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.error);
    EXPECT_EQ(api.sends().size(), before + 1);
    EXPECT_EQ(router->blocked(), kSendUnverified);
    EXPECT_EQ(disk()["records"][taskKeyOf(id)]["state"], "uncertain");
    // Blocked: the next send of anything posts nothing.
    clock.advance(1h);
    auto next = router->sendOfficial(Context(), "y", reservation(*router, id + "b", "张三", "y"), wecom());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), std::string(kSendPaused) + std::string(kSendUnverified));
    EXPECT_EQ(api.sends().size(), before + 1);
  }
}

TEST_F(OfficialTest, AnAnswerOfExactly65536BytesIsRead) {
  std::string exact = R"({"errcode":0,"msgid":"m-1","pad":")";
  exact += std::string(65536 - exact.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  auto router = makeOfficial();
  ASSERT_TRUE(router);
  api.script(kWecom, {CannedReply::json(200, exact)});
  auto sent = router->sendOfficial(Context(), "x", reservation(*router, "r-1", "张三", "x"), wecom());
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, std::string(kOfficialAccepted) + "m-1");
}

TEST_F(OfficialTest, AConnectionCutOrRefusedIsReportedAsSuch) {
  const struct {
    const char* name;
    std::string raw;
    std::string error;
  } cases[] = {
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"errcode\":0,",
       std::string(kOfficialUnverifiable)},
      {"nothing at all", "", std::string(kOfficialConnectionLost)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTlsServer raw(c.raw);
    auto router = makeOfficial(raw.base());
    ASSERT_TRUE(router);
    auto answer = router->officialCall(Context(), "/cgi-bin/message/send", {{"access_token", "t"}}, Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.error);
    EXPECT_EQ(raw.requests().size(), 1u);
  }
}

TEST_F(OfficialTest, ARequestThatCannotBeBuiltIsNeverSent) {
  for (const char* base : {"http://127.0.0.1:1", "https://user@127.0.0.1", "not a url"}) {
    SCOPED_TRACE(base);
    RouterOptions o = officialOptions();
    o.officialBase = base;
    auto router = make(std::move(o));
    ASSERT_TRUE(router);
    auto answer = router->officialCall(Context(), "/cgi-bin/gettoken", {}, std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), kOfficialRequestInvalid);
  }
  EXPECT_TRUE(api.calls().empty());
}

TEST_F(OfficialTest, AFailedSendForgetsTheTokenAndAServerSideExpiryNeedsAFreshOne) {
  auto router = makeOfficial();
  ASSERT_TRUE(router);
  ASSERT_TRUE(router->sendOfficial(Context(), "一", reservation(*router, "r-1", "张三", "一"), wecom()));
  api.expireTokens();
  clock.advance(1min);
  auto sent = router->sendOfficial(Context(), "二", reservation(*router, "r-2", "张三", "二"), wecom());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), refused(42001));
  ASSERT_FALSE(router->resume());
  clock.advance(1min);
  auto again = router->sendOfficial(Context(), "三", reservation(*router, "r-3", "张三", "三"), wecom());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(api.calls(kToken).size(), 2u);
  EXPECT_EQ(api.sends().back().accessToken, "token-2");
}

TEST_F(OfficialTest, TheConsoleStateNeverWaitsForATokenFetchAndAStaleFetchIsNotCached) {
  auto router = makeOfficial();
  ASSERT_TRUE(router);
  Latch arrived(1);
  Latch release(1);
  api.onTokenRequest([&] {
    arrived.count_down();
    release.wait();
  });
  Result<std::string> fetched = Error("not yet");
  std::thread fetcher([&] { fetched = router->officialToken(Context()); });
  arrived.wait();
  // The fetch is held at the server: the state, a block and new settings all go through.
  EXPECT_EQ(router->publicState()["secret_configured"], true);
  router->block("检查");
  ExecutionConfig changed = officialConfig();
  changed.secret = "secret-2";
  EXPECT_FALSE(router->configure(changed));
  api.onTokenRequest(nullptr);
  release.count_down();
  fetcher.join();
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*fetched, "token-1");
  // That token belonged to the old settings: the next call fetches with the new secret.
  api.setCredentials("corp-1", "secret-2");
  auto next = router->officialToken(Context());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, "token-2");
  EXPECT_EQ(api.calls(kToken).back().secret, "secret-2");
}

}  // namespace
}  // namespace zelt::test
