// The execution router: its records, validation, the ledger on disk, reservations and their
// completion, the blocked state, the secret at rest, channel choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <optional>
#include <string>

#include "core/timefmt.h"
#include "core/token.h"
#include "messaging/router_fixture.h"
#include "support/links.h"

namespace zelt::test {
namespace {

using namespace std::chrono_literals;

// ---- Records and keys ----

TEST(MessageKeyTest, IsTheHashOfTheCompactArrayWithTheReplyEscapes) {
  EXPECT_EQ(messageKey({"0123456789abcdef0123456789abcdef:13800000000", "r-1"}),
            "b1ba59df0d50fb0e9395d0d6b5e99ef3d749b926f23f547a681bf99b33f1c8e8");
  // "<", ">" and "&" are escaped as the replies escape them, so the hash is of that text.
  EXPECT_EQ(messageKey({"<a&b>"}), sha256Hex("[\"\\u003ca\\u0026b\\u003e\"]"));
  EXPECT_NE(messageKey({"a", "b"}), messageKey({"ab"}));
  EXPECT_NE(messageKey({"a,b"}), messageKey({"a", "b"}));
}

TEST(ExecutionConfigTest, DefaultsAndKeyOrderWithTheSecretOmittedWhenEmpty) {
  ExecutionConfig config;
  EXPECT_EQ(encodeJson(toJson(config)),
            R"({"fallback":"desktop","interval_seconds":10,"corp_id":"","agent_id":0,"recipients":[],"browser_path":""})");
  config.secret = "s";
  config.recipients = {{"n", "wechat_kf", "i", "svc"}, {"m", "wecom", "j", ""}};
  EXPECT_EQ(encodeJson(toJson(config)),
            R"({"fallback":"desktop","interval_seconds":10,"corp_id":"","agent_id":0,"secret":"s",)"
            R"("recipients":[{"name":"n","provider":"wechat_kf","id":"i","service":"svc"},)"
            R"({"name":"m","provider":"wecom","id":"j"}],"browser_path":""})");
}

TEST(ExecutionConfigTest, ValidationChecksInOrderAndTheFirstFailureWins) {
  const std::string absolute =
#ifdef _WIN32
      "C:\\Program Files\\Browser\\browser.exe";
#else
      "/usr/bin/browser";
#endif
  const auto with = [](std::function<void(ExecutionConfig&)> change) {
    ExecutionConfig c = officialConfig();
    change(c);
    return c;
  };
  const auto recipient = [&](OfficialRecipient r) {
    return with([r](ExecutionConfig& c) { c.recipients.push_back(r); });
  };
  std::vector<OfficialRecipient> hundredAndOne;
  for (int i = 0; i < 101; ++i) hundredAndOne.push_back({"n" + std::to_string(i), "wecom", "id", ""});
  const struct {
    const char* name;
    ExecutionConfig config;
    std::string_view error;  // empty: valid
  } cases[] = {
      {"the defaults", ExecutionConfig{}, ""},
      {"official recipients complete", officialConfig(), ""},
      {"fallback browser", with([](auto& c) { c.fallback = "browser"; }), ""},
      {"fallback other", with([](auto& c) { c.fallback = "phone"; }), kFallbackInvalid},
      {"fallback wins over interval", with([](auto& c) { c.fallback = ""; c.intervalSeconds = 0; }), kFallbackInvalid},
      {"interval 2", with([](auto& c) { c.intervalSeconds = 2; }), kIntervalInvalid},
      {"interval 3", with([](auto& c) { c.intervalSeconds = 3; }), ""},
      {"interval 300", with([](auto& c) { c.intervalSeconds = 300; }), ""},
      {"interval 301", with([](auto& c) { c.intervalSeconds = 301; }), kIntervalInvalid},
      {"interval wins over length", with([](auto& c) { c.intervalSeconds = 301; c.corpID.assign(257, 'c'); }),
       kIntervalInvalid},
      {"corp id 256", with([](auto& c) { c.corpID.assign(256, 'c'); }), ""},
      {"corp id 257", with([](auto& c) { c.corpID.assign(257, 'c'); }), kConfigTooLong},
      {"secret 512", with([](auto& c) { c.secret.assign(512, 's'); }), ""},
      {"secret 513", with([](auto& c) { c.secret.assign(513, 's'); }), kConfigTooLong},
      {"101 recipients", with([&](auto& c) { c.recipients = hundredAndOne; }), kConfigTooLong},
      {"browser path 2049", with([&](auto& c) { c.browserPath = absolute + std::string(2049 - absolute.size(), 'x'); }),
       kConfigTooLong},
      {"absolute browser path", with([&](auto& c) { c.browserPath = absolute; }), ""},
      {"relative browser path", with([](auto& c) { c.browserPath = "bin/browser"; }), kBrowserPathRelative},
      {"length wins over path", with([](auto& c) { c.browserPath = "b"; c.secret.assign(513, 's'); }), kConfigTooLong},
      {"blank name", recipient({" \t", "wecom", "x", ""}), kRecipientInvalid},
      {"name of 120 bytes", recipient({std::string(120, 'n'), "wecom", "x", ""}), ""},
      {"name of 121 bytes", recipient({std::string(121, 'n'), "wecom", "x", ""}), kRecipientInvalid},
      {"name used twice", recipient({"张三", "wecom", "other", ""}), kRecipientInvalid},
      {"empty id", recipient({"王五", "wecom", "", ""}), kRecipientInvalid},
      {"id of 256 bytes", recipient({"王五", "wecom", std::string(256, 'i'), ""}), ""},
      {"id of 257 bytes", recipient({"王五", "wecom", std::string(257, 'i'), ""}), kRecipientInvalid},
      {"id list", recipient({"王五", "wecom", "a|b", ""}), kRecipientInvalid},
      {"everyone", recipient({"王五", "wecom", "@all", ""}), kRecipientInvalid},
      {"carriage return", recipient({"王五", "wecom", "a\rb", ""}), kRecipientInvalid},
      {"line feed", recipient({"王五", "wecom", "a\nb", ""}), kRecipientInvalid},
      {"NUL", recipient({"王五", "wecom", std::string("a\0b", 3), ""}), kRecipientInvalid},
      {"service of 257 bytes", recipient({"王五", "wechat_kf", "x", std::string(257, 's')}), kRecipientInvalid},
      {"recipient wins over provider", recipient({"", "sms", "x", ""}), kRecipientInvalid},
      {"unknown provider", recipient({"王五", "sms", "x", ""}), kProviderInvalid},
      {"provider wins over completeness", with([](auto& c) { c.corpID.clear(); c.recipients[0].provider = "x"; }),
       kProviderInvalid},
      {"no corp id", with([](auto& c) { c.corpID.clear(); }), kOfficialIncomplete},
      {"no secret", with([](auto& c) { c.secret.clear(); }), kOfficialIncomplete},
      {"wecom without agent id", with([](auto& c) { c.agentID = 0; }), kOfficialIncomplete},
      {"customer service only, no agent id",
       with([](auto& c) { c.agentID = 0; c.recipients.erase(c.recipients.begin()); }), ""},
      {"customer service without service", with([](auto& c) { c.recipients[1].service.clear(); }),
       kOfficialIncomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateExecutionConfig(c.config).message(), c.error);
    EXPECT_EQ(static_cast<bool>(validateExecutionConfig(c.config)), !c.error.empty());
  }
}

// ---- Start ----

TEST_F(RouterTest, WithoutAFileTheDefaultsAreInForceAndNothingIsWritten) {
  auto router = make();
  ASSERT_TRUE(router);
  EXPECT_EQ(encodeJson(router->publicState()),
            R"({"config":{"fallback":"desktop","interval_seconds":10,"corp_id":"","agent_id":0,"recipients":[],)"
            R"("browser_path":""},"secret_configured":false,"blocked":"","order":["official","browser_or_desktop"]})");
  EXPECT_FALSE(std::filesystem::exists(ledger()));
}

TEST_F(RouterTest, BadFilesStopTheStartAndAreLeftAsTheyAre) {
  const std::string huge = R"({"blocked":")" + std::string(kExecutionFileLimit, 'x') + R"("})";
  const std::string key(64, 'a');
  const struct {
    const char* name;
    std::string content;
    std::string_view error;
  } cases[] = {
      {"not JSON", "{\"config\":", kExecutionFileDamaged},
      {"trailing data", "{} {}", kExecutionFileDamaged},
      {"an array", "[]", kExecutionFileDamaged},
      {"a mistyped interval", R"({"config":{"interval_seconds":"10"}})", kExecutionFileDamaged},
      {"a mistyped record", R"({"records":{")" + key + R"(":{"at":5,"state":"accepted"}}})", kExecutionFileDamaged},
      {"a record of unknown state", R"({"records":{")" + key + R"(":{"at":"2026-01-01T00:00:00Z","state":"sent"}}})",
       kExecutionFileDamaged},
      {"a key that is no digest", R"({"records":{"abc":{"at":"2026-01-01T00:00:00Z","state":"accepted"}}})",
       kExecutionFileDamaged},
      {"an invalid interval", R"({"config":{"interval_seconds":2}})", kIntervalInvalid},
      {"a recipient without secret", R"({"config":{"corp_id":"c","agent_id":1,"recipients":[{"name":"a","provider":"wecom","id":"b"}]}})",
       kOfficialIncomplete},
      {"over 4 MiB", huge, kExecutionFileInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.write("state/execution.json", c.content);
    auto made = newExecutionRouter(stateDir(), options());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.error);
    EXPECT_EQ(Sandbox::read(ledger()), c.content);
  }
}

TEST_F(RouterTest, AFolderOrALinkInPlaceOfTheFileStopsTheStart) {
  std::filesystem::create_directory(ledger());
  auto made = newExecutionRouter(stateDir(), options());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), kExecutionFileInvalid);
  EXPECT_TRUE(std::filesystem::is_directory(ledger()));
  std::filesystem::remove(ledger());

  if (!canCreateSymlinks()) GTEST_SKIP() << kNoSymlinks;
  createSymlink(sandbox.write("valid.json", "{}"), ledger());
  made = newExecutionRouter(stateDir(), options());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), kExecutionFileInvalid);
  EXPECT_TRUE(std::filesystem::is_symlink(ledger()));
}

TEST_F(RouterTest, TheFileIsTheLedgerAsOneCompactDocument) {
  auto router = make();
  ASSERT_TRUE(router);
  ASSERT_FALSE(router->configure(officialConfig()));
  auto r = router->reserve(Context(), kAccount, "r-<1>", personStep("张三", "a\"b"));
  ASSERT_TRUE(r);
  ASSERT_FALSE((*r)(true));
  router->block("暂停 <原因>");
  ExecutionDisk expected;
  expected.config = officialConfig();
  expected.config.secret = "sealed:rev:1-terces";
  const SendRecord accepted{clock.now(), "accepted"};
  expected.records = {{taskKeyOf("r-<1>"), accepted}, {contentKeyOf(personStep("张三", "a\"b")), accepted}};
  expected.blocked = "暂停 <原因>";
  expected.lastAttempt = clock.now();
  EXPECT_EQ(Sandbox::read(ledger()), encodeJson(toJson(expected)));

  // A router that never sent writes the zero time.
  std::filesystem::remove(ledger());
  router = make();
  ASSERT_TRUE(router);
  router->block("x");
  EXPECT_EQ(disk()["last_attempt"], "0001-01-01T00:00:00Z");
}

TEST_F(RouterTest, UnknownKeysAreIgnoredAndMissingOnesKeepTheirDefaults) {
  sandbox.write("state/execution.json", R"({"config":{"interval_seconds":30,"future":1},"extra":[1,2]})");
  auto router = make();
  ASSERT_TRUE(router);
  const ExecutionConfig config = router->config();
  EXPECT_EQ(config.intervalSeconds, 30);
  EXPECT_EQ(config.fallback, "desktop");
  EXPECT_EQ(router->blocked(), "");
}

// ---- Reservations ----

TEST_F(RouterTest, BothKeysAreOnDiskAsAttemptingBeforeLeaveIsGivenAndCompletionSettlesThem) {
  const struct {
    bool confirmed;
    const char* state;
    std::string_view blocked;
  } cases[] = {{true, "accepted", ""}, {false, "uncertain", kSendUnverified}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    std::filesystem::remove(ledger());
    auto router = make();
    ASSERT_TRUE(router);
    const MessageStep step = personStep("张三", "明天见");
    const SystemTime reservedAt = clock.now();
    auto completion = router->reserve(Context(), kAccount, "r-1", step);
    ASSERT_TRUE(completion) << completion.error().message();

    Json file = disk();
    const std::string at = formatRFC3339Local(reservedAt);
    EXPECT_EQ(file["records"][taskKeyOf("r-1")], (Json{{"at", at}, {"state", "attempting"}}));
    EXPECT_EQ(file["records"][contentKeyOf(step)], (Json{{"at", at}, {"state", "attempting"}}));
    EXPECT_EQ(file["records"].size(), 2u);
    EXPECT_EQ(file["last_attempt"], at);

    clock.advance(3s);
    EXPECT_FALSE((*completion)(c.confirmed));
    file = disk();
    EXPECT_EQ(file["records"][taskKeyOf("r-1")], (Json{{"at", at}, {"state", c.state}}));
    EXPECT_EQ(file["records"][contentKeyOf(step)], (Json{{"at", at}, {"state", c.state}}));
    EXPECT_EQ(file["blocked"], std::string(c.blocked));
    EXPECT_EQ(router->blocked(), c.blocked);
  }
}

TEST_F(RouterTest, ATaskIsNeverTriedTwiceAlsoAfterARestartWhileItsRecordLives) {
  {
    auto router = make();
    ASSERT_TRUE(router);
    auto completion = router->reserve(Context(), kAccount, "r-1", personStep("张三", "一"));
    ASSERT_TRUE(completion);
    ASSERT_FALSE((*completion)(true));
    clock.advance(1h);
    auto again = router->reserve(Context(), kAccount, "r-1", personStep("李四", "二"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), kTaskAlreadyTried);
  }
  auto router = make();
  ASSERT_TRUE(router);
  auto again = router->reserve(Context(), kAccount, "r-1", personStep("李四", "二"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kTaskAlreadyTried);
  // Another account's task of the same receipt id is another task.
  EXPECT_TRUE(router->reserve(Context(), "other:13900000000", "r-1", personStep("李四", "二")));

  // Seven days on, the next reservation drops the old record; then the id is free again.
  clock.advance(kRecordLifetime);
  auto other = router->reserve(Context(), kAccount, "r-2", personStep("王五", "三"));
  ASSERT_TRUE(other);
  ASSERT_FALSE((*other)(true));
  EXPECT_FALSE(disk()["records"].contains(taskKeyOf("r-1")));
  clock.advance(1min);
  EXPECT_TRUE(router->reserve(Context(), kAccount, "r-1", personStep("赵六", "四")));
}

TEST_F(RouterTest, TheSameTextToTheSameRecipientWithinFiveMinutesIsRefused) {
  auto router = make();
  ASSERT_TRUE(router);
  auto first = router->reserve(Context(), kAccount, "r-1", personStep("张三", "明天见"));
  ASSERT_TRUE(first);
  ASSERT_FALSE((*first)(true));

  clock.advance(4min);
  const struct {
    const char* name;
    MessageStep step;
    bool refused;
  } cases[] = {
      {"same text and recipient", personStep("张三", "明天见"), true},
      {"kind person is the empty kind", MessageStep{"微信", "张三", "person", "明天见"}, true},
      {"a group of that name", MessageStep{"微信", "张三", "group", "明天见"}, false},
      {"another text", personStep("张三", "明天见!"), false},
      {"another recipient", personStep("张三丰", "明天见"), false},
  };
  int receipt = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = router->reserve(Context(), kAccount, "r-" + std::to_string(++receipt), c.step);
    EXPECT_EQ(!r, c.refused);
    if (!r) {
      EXPECT_EQ(r.error().message(), kSameTextRecently);
    } else {
      ASSERT_FALSE((*r)(true));
    }
  }
  clock.advance(1min);
  EXPECT_TRUE(router->reserve(Context(), kAccount, "r-99", personStep("张三", "明天见")));
}

TEST_F(RouterTest, TheNextSendWaitsForTheIntervalSinceTheLastAttempt) {
  sandbox.write("state/execution.json", R"({"config":{"interval_seconds":30}})");
  auto router = make();
  ASSERT_TRUE(router);
  auto first = router->reserve(Context(), kAccount, "r-1", personStep("张三", "一"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(waits.empty());
  ASSERT_FALSE((*first)(true));
  clock.advance(12s);
  const SystemTime firstAt = clock.now() - 12s;
  auto second = router->reserve(Context(), kAccount, "r-2", personStep("李四", "二"));
  ASSERT_TRUE(second);
  EXPECT_THAT(waits, ::testing::ElementsAre(std::chrono::nanoseconds(18s)));
  EXPECT_EQ(disk()["last_attempt"], formatRFC3339Local(firstAt + 30s));
}

TEST_F(RouterTest, ThePauseIsCheckedAgainAfterTheWait) {
  // Another send leaves while this one waits: the pause starts again from that send, and a send
  // of the same text is then a duplicate.
  const struct {
    const char* name;
    MessageStep other;
    std::string_view error;
    std::size_t waitsTaken;
  } cases[] = {
      {"another message", personStep("王五", "三"), "", 2},
      {"the same message", personStep("李四", "二"), kDuplicateBlocked, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ledger());
    waits.clear();
    auto router = make();
    ASSERT_TRUE(router);
    auto first = router->reserve(Context(), kAccount, "r-1", personStep("张三", "一"));
    ASSERT_TRUE(first);
    ASSERT_FALSE((*first)(true));
    SystemTime otherAt{};
    duringWait = [&] {
      otherAt = clock.now();
      auto other = router->reserve(Context(), kAccount, "r-3", c.other);
      ASSERT_TRUE(other) << other.error().message();
      ASSERT_FALSE((*other)(true));
    };
    auto second = router->reserve(Context(), kAccount, "r-2", personStep("李四", "二"));
    EXPECT_EQ(waits.size(), c.waitsTaken);
    if (c.error.empty()) {
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(waits.back(), std::chrono::nanoseconds(10s));
      EXPECT_EQ(disk()["last_attempt"], formatRFC3339Local(otherAt + 10s));
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message(), c.error);
    }
  }
}

TEST_F(RouterTest, ALastAttemptInTheFutureIsWaitedForAtMostOneInterval) {
  // The clock was set back by an hour after the last send.
  const SystemTime future = clock.now() + 1h;
  sandbox.write("state/execution.json", R"({"config":{"interval_seconds":20},"last_attempt":")" +
                                            formatRFC3339Local(future) + R"("})");
  auto router = make();
  ASSERT_TRUE(router);
  auto reserved = router->reserve(Context(), kAccount, "r-1", personStep("张三", "一"));
  ASSERT_TRUE(reserved) << reserved.error().message();
  EXPECT_THAT(waits, ::testing::ElementsAre(std::chrono::nanoseconds(20s)));
}

TEST_F(RouterTest, AnEndedContextEndsTheReservationWithNothingRecorded) {
  auto router = make();
  ASSERT_TRUE(router);
  std::stop_source stop;
  stop.request_stop();
  // Nothing to wait for: the context is looked at all the same.
  auto r = router->reserve(Context(stop.get_token()), kAccount, "r-1", personStep("张三", "一"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kReserveStopped);
  EXPECT_FALSE(std::filesystem::exists(ledger()));

  auto first = router->reserve(Context(), kAccount, "r-2", personStep("张三", "二"));
  ASSERT_TRUE(first);
  ASSERT_FALSE((*first)(true));
  const int before = writes;
  std::stop_source during;
  duringWait = [&] { during.request_stop(); };
  r = router->reserve(Context(during.get_token()), kAccount, "r-3", personStep("李四", "三"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kReserveStopped);
  EXPECT_EQ(writes, before);
  EXPECT_FALSE(disk()["records"].contains(taskKeyOf("r-3")));
}

TEST_F(RouterTest, AnInterruptedSendBlocksEverySendAfterTheRestartUntilResumed) {
  const MessageStep step = personStep("张三", "一");
  SystemTime reservedAt = clock.now();
  {
    auto router = make();
    ASSERT_TRUE(router);
    auto r = router->reserve(Context(), kAccount, "r-1", step);
    ASSERT_TRUE(r);
    // The process ends here: the completion is never called.
  }
  clock.advance(1h);
  auto router = make();
  ASSERT_TRUE(router);
  EXPECT_EQ(router->publicState()["blocked"], std::string(kInterruptedSend));
  auto refused = router->reserve(Context(), kAccount, "r-2", personStep("李四", "二"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), std::string(kSendPaused) + std::string(kInterruptedSend));

  ASSERT_FALSE(router->resume());
  const Json file = disk();
  EXPECT_EQ(file["blocked"], "");
  EXPECT_EQ(file["records"][taskKeyOf("r-1")], (Json{{"at", formatRFC3339Local(reservedAt)}, {"state", "uncertain"}}));
  EXPECT_EQ(file["records"][contentKeyOf(step)]["state"], "uncertain");
  // The interrupted task itself stays refused.
  auto again = router->reserve(Context(), kAccount, "r-1", step);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kTaskAlreadyTried);
  EXPECT_TRUE(router->reserve(Context(), kAccount, "r-2", personStep("李四", "二")));
}

TEST_F(RouterTest, FailedSavesBlockAndNeverGiveLeaveToSend) {
  auto router = make();
  ASSERT_TRUE(router);
  failWrites = true;
  auto r = router->reserve(Context(), kAccount, "r-1", personStep("张三", "一"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kLedgerUnsaved);
  EXPECT_EQ(router->blocked(), kLedgerSaveFailed);
  // The records stay in memory: the task is refused even once the disk works again.
  failWrites = false;
  ASSERT_FALSE(router->resume());
  auto again = router->reserve(Context(), kAccount, "r-1", personStep("张三", "一"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kTaskAlreadyTried);
  EXPECT_EQ(disk()["records"][taskKeyOf("r-1")]["state"], "uncertain");

  clock.advance(1h);
  auto reserved = router->reserve(Context(), kAccount, "r-2", personStep("李四", "二"));
  ASSERT_TRUE(reserved);
  failWrites = true;
  EXPECT_EQ((*reserved)(true).message(), kReceiptUnsaved);
  EXPECT_EQ(router->blocked(), kReceiptSaveFailed);

  // resume and configure keep what they had when their save fails.
  EXPECT_TRUE(router->resume());
  EXPECT_EQ(router->blocked(), kReceiptSaveFailed);
  ExecutionConfig changed;
  changed.intervalSeconds = 60;
  EXPECT_TRUE(router->configure(changed));
  EXPECT_EQ(router->config().intervalSeconds, 10);
  // block() sets the reason even when it cannot be saved.
  router->block("验证码");
  EXPECT_EQ(router->blocked(), "验证码");
}

TEST_F(RouterTest, ALedgerAtItsLimitStartsRefusesTheNextSendAndWorksAWeekLater) {
  // 10000 fresh records, then the largest configuration and one more reservation through the
  // real save: the largest file the writer makes must load again.
  Json records = Json::object();
  const std::string at = formatRFC3339Local(clock.now() - 1h + 123456789ns);
  for (int i = 0; i < 10000; ++i) records[sha256Hex(std::to_string(i))] = Json{{"at", at}, {"state", "accepted"}};
  ASSERT_FALSE(privateJSON(ledger(), Json{{"records", records}}));

  ExecutionConfig largest;
  largest.corpID.assign(256, '<');
  largest.secret.assign(512, '&');
  largest.agentID = 9223372036854775807LL;
  largest.browserPath =
#ifdef _WIN32
      "C:\\" + std::string(2045, '>');
#else
      "/" + std::string(2047, '>');
#endif
  for (int i = 0; i < 100; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%03d", i);
    largest.recipients.push_back(
        {std::string(117, '<') + number, i % 2 ? "wecom" : "wechat_kf", std::string(256, '<'), std::string(256, '>')});
  }
  {
    RouterOptions o = options();
    o.write = nullptr;  // the real writer
    auto router = make(std::move(o));
    ASSERT_TRUE(router);
    ASSERT_FALSE(router->configure(largest));
    auto r = router->reserve(Context(), kAccount, "r-1", personStep(std::string(120, '<'), std::string(4000, '&')));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE((*r)(true));
  }
  EXPECT_GT(std::filesystem::file_size(ledger()), 1048576u);
  EXPECT_LT(std::filesystem::file_size(ledger()), kExecutionFileLimit);

  auto router = make();
  ASSERT_TRUE(router);
  EXPECT_EQ(router->config(), largest);
  clock.advance(1min);
  auto full = router->reserve(Context(), kAccount, "r-2", personStep("张三", "一"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), kLedgerFull);

  clock.advance(kRecordLifetime);
  auto later = router->reserve(Context(), kAccount, "r-2", personStep("张三", "一"));
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(disk()["records"].size(), 2u);
}

TEST_F(RouterTest, RacingReservationsGetOneLeavePerKeyAndKeepThePause) {
  auto router = make();
  ASSERT_TRUE(router);
  waitStep = std::chrono::seconds(1);
  // Four tries of one task with different texts, four tasks with one text to one recipient, and
  // four unrelated messages, all at once.
  struct Try {
    std::string receipt;
    MessageStep step;
  };
  std::vector<Try> tries;
  for (int i = 0; i < 4; ++i) tries.push_back({"r-same", personStep("张三", "正文" + std::to_string(i))});
  for (int i = 0; i < 4; ++i) tries.push_back({"r-text-" + std::to_string(i), personStep("李四", "同一句话")});
  for (int i = 0; i < 4; ++i) tries.push_back({"r-free-" + std::to_string(i), personStep("王五", "各自" + std::to_string(i))});
  std::vector<std::optional<Error>> outcomes(tries.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < tries.size(); ++i) {
      threads.emplace_back([&, i] {
        auto r = router->reserve(Context(), kAccount, tries[i].receipt, tries[i].step);
        if (r) {
          outcomes[i] = (*r)(true);
        } else {
          outcomes[i] = r.error();
        }
      });
    }
  }
  int sameTask = 0;
  int sameText = 0;
  for (std::size_t i = 0; i < tries.size(); ++i) {
    ASSERT_TRUE(outcomes[i]);
    const bool granted = !*outcomes[i];
    if (i < 4) sameTask += granted;
    if (i >= 4 && i < 8) sameText += granted;
    if (i >= 8) {
      EXPECT_TRUE(granted) << outcomes[i]->message();
    }
    if (!granted) {
      EXPECT_THAT(outcomes[i]->message(), ::testing::AnyOf(std::string(kTaskAlreadyTried), std::string(kSameTextRecently),
                                                           std::string(kDuplicateBlocked)));
    }
  }
  EXPECT_EQ(sameTask, 1);
  EXPECT_EQ(sameText, 1);

  // Six sends in all, each at least the interval after the one before.
  std::vector<SystemTime> times;
  // Both records of a send carry its time.
  const Json file = disk();
  for (const auto& [key, record] : file["records"].items()) times.push_back(*parseRFC3339(record["at"].get<std::string>()));
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  ASSERT_EQ(times.size(), 6u);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 10s) << i;
}

TEST_F(RouterTest, EverySaveHoldsTheAgentsLockAndNoWaitDoes) {
  // The console state is read with the agent's lock held, on a thread that must never wait for
  // the disk: every write of the file happens with that lock taken first, and none of it is held
  // while a send waits for its pause.
  std::mutex agentMu;
  const auto agentFree = [&agentMu] {
    bool free = false;
    std::thread([&] {
      std::unique_lock<std::mutex> probe(agentMu, std::try_to_lock);
      free = probe.owns_lock();
    }).join();
    return free;
  };
  std::vector<bool> heldAtWrite;
  RouterOptions o = options();
  const LedgerWriter write = o.write;
  o.agentLock = [&agentMu] { return std::unique_lock<std::mutex>(agentMu); };
  o.write = [&, write](const std::filesystem::path& path, std::string_view bytes) {
    heldAtWrite.push_back(!agentFree());
    return write(path, bytes);
  };
  auto router = make(std::move(o));
  ASSERT_TRUE(router);
  ASSERT_FALSE(router->configure(officialConfig()));
  auto first = router->reserve(Context(), kAccount, "r-1", personStep("张三", "一"));
  ASSERT_TRUE(first);
  ASSERT_FALSE((*first)(false));
  ASSERT_FALSE(router->resume());
  std::optional<bool> freeDuringWait;
  duringWait = [&] { freeDuringWait = agentFree(); };
  auto second = router->reserve(Context(), kAccount, "r-2", personStep("李四", "二"));
  ASSERT_TRUE(second);
  router->block("检查");
  EXPECT_EQ(heldAtWrite, std::vector<bool>(6, true));
  EXPECT_EQ(freeDuringWait, std::optional<bool>(true));
  std::lock_guard<std::mutex> asTheConsole(agentMu);
  EXPECT_EQ(router->publicState()["blocked"], "检查");
}

// ---- Configuration, the secret, the blocked state ----

TEST_F(RouterTest, TheSecretIsSealedAtRestAndNeverShownAndAnEmptyOneKeepsTheStored) {
  auto router = make();
  ASSERT_TRUE(router);
  ASSERT_FALSE(router->configure(officialConfig()));
  EXPECT_EQ(disk()["config"]["secret"], "sealed:rev:1-terces");
  Json state = router->publicState();
  EXPECT_EQ(state["secret_configured"], true);
  EXPECT_FALSE(state["config"].contains("secret"));
  EXPECT_EQ(encodeJson(state).find("secret-1"), std::string::npos);

  ExecutionConfig again = officialConfig();
  again.secret.clear();
  again.intervalSeconds = 20;
  ASSERT_FALSE(router->configure(again));
  EXPECT_EQ(router->config().secret, "secret-1");
  EXPECT_EQ(disk()["config"]["secret"], "sealed:rev:1-terces");
  EXPECT_EQ(disk()["config"]["interval_seconds"], 20);

  // Read back opened after a restart.
  router = make();
  ASSERT_TRUE(router);
  EXPECT_EQ(router->config().secret, "secret-1");
}

TEST_F(RouterTest, APlainSecretOfAnOlderFileLoadsAndIsSealedAtTheNextSave) {
  Json file{{"config", toJson(officialConfig())}};
  ASSERT_FALSE(privateJSON(ledger(), file));
  auto router = make();
  ASSERT_TRUE(router);
  EXPECT_EQ(router->config().secret, "secret-1");
  EXPECT_EQ(router->publicState()["secret_configured"], true);
  router->block("检查");
  EXPECT_EQ(disk()["config"]["secret"], "sealed:rev:1-terces");
}

TEST_F(RouterTest, ASecretThatCannotBeOpenedLeavesNoSecretButTheStartGoesOn) {
  {
    auto router = make();
    ASSERT_TRUE(router);
    ASSERT_FALSE(router->configure(officialConfig()));
  }
  protector.canUnprotect = false;  // the profile moved to another machine
  auto router = make();
  ASSERT_TRUE(router);
  EXPECT_EQ(router->publicState()["secret_configured"], false);
  EXPECT_EQ(router->config().secret, "");
  // Its stored form is written back unchanged by other saves ...
  router->block("检查");
  EXPECT_EQ(disk()["config"]["secret"], "sealed:rev:1-terces");
  // ... and saving the settings without a new secret does not count it as present.
  ExecutionConfig same = officialConfig();
  same.secret.clear();
  EXPECT_EQ(router->configure(same).message(), kOfficialIncomplete);
  // A new secret replaces it.
  same.secret = "secret-2";
  ASSERT_FALSE(router->configure(same));
  EXPECT_EQ(disk()["config"]["secret"], "sealed:rev:2-terces");
  EXPECT_EQ(router->publicState()["secret_configured"], true);
}

TEST_F(RouterTest, ConfigureValidatesAndClosesTheBrowserOnlyWhenItsPathChanged) {
  auto router = make();
  ASSERT_TRUE(router);
  ExecutionConfig bad;
  bad.intervalSeconds = 2;
  EXPECT_EQ(router->configure(bad).message(), kIntervalInvalid);
  EXPECT_FALSE(std::filesystem::exists(ledger()));

  ExecutionConfig config = officialConfig();
  ASSERT_FALSE(router->configure(config));
  EXPECT_EQ(browser->closes, 0);
  config.browserPath =
#ifdef _WIN32
      "C:\\Browser\\browser.exe";
#else
      "/opt/browser/browser";
#endif
  ASSERT_FALSE(router->configure(config));
  EXPECT_EQ(browser->closes, 1);
  config.intervalSeconds = 11;
  ASSERT_FALSE(router->configure(config));
  EXPECT_EQ(browser->closes, 1);
}

TEST_F(RouterTest, RouteChoosesTheOfficialRecipientThenTheWebOrTheDesktop) {
  auto router = make();
  ASSERT_TRUE(router);
  ASSERT_FALSE(router->configure(officialConfig()));
  const struct {
    const char* name;
    MessageStep step;
    std::string channel;
    std::optional<std::string> official;
  } cases[] = {
      {"a WeCom recipient", personStep("张三", "x"), "wecom", "张三"},
      {"a customer", MessageStep{"网页微信", "客户李四", "person", "x"}, "wechat_kf", "客户李四"},
      {"a group of an official name", MessageStep{"微信", "张三", "group", "x"}, "desktop", std::nullopt},
      {"a name that only begins alike", personStep("张三丰", "x"), "desktop", std::nullopt},
      {"the web page asked for", MessageStep{"网页微信", "王五", "", "x"}, "browser", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecutionRouter::Route route = router->route(c.step);
    EXPECT_EQ(route.channel, c.channel);
    EXPECT_EQ(route.official ? std::optional<std::string>(route.official->name) : std::nullopt, c.official);
  }
  ExecutionConfig web = officialConfig();
  web.fallback = "browser";
  ASSERT_FALSE(router->configure(web));
  EXPECT_EQ(router->route(personStep("王五", "x")).channel, "browser");
}

TEST_F(RouterTest, AfterCloseNothingNewStartsButARunningSendStillSavesItsReceipt) {
  auto router = make();
  ASSERT_TRUE(router);
  EXPECT_FALSE(router->restartBrowser(Context()));
  EXPECT_EQ(browser->closes, 1);
  EXPECT_EQ(browser->starts.size(), 1u);

  auto running = router->reserve(Context(), kAccount, "r-1", personStep("张三", "一"));
  ASSERT_TRUE(running);
  router->close();
  EXPECT_EQ(browser->closes, 2);
  clock.advance(1h);
  auto refused = router->reserve(Context(), kAccount, "r-2", personStep("李四", "二"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kRouterClosing);
  EXPECT_EQ(router->restartBrowser(Context()).message(), kRouterClosing);
  EXPECT_EQ(browser->starts.size(), 1u);

  EXPECT_FALSE((*running)(true));
  EXPECT_EQ(disk()["records"][taskKeyOf("r-1")]["state"], "accepted");
}

TEST_F(RouterTest, WithoutABrowserOnThisSystemTheBrowserRouteSaysSo) {
  RouterOptions o = options();
  o.browser = nullptr;
  auto router = make(std::move(o));
  ASSERT_TRUE(router);
  EXPECT_EQ(router->restartBrowser(Context()).message(), kNoBrowser);
}

}  // namespace
}  // namespace zelt::test
