// The command loop's fixture: a client signed in as a device of the fake center, its loop driven
// by a manual ticker on simulated time.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "center/cloud_fixture.h"
#include "support/fake_clock.h"
#include "support/manual_ticker.h"

namespace zelt::test {

using namespace std::chrono_literals;

inline std::vector<std::string> names(const std::vector<FakeCenter::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name);
  return out;
}

class LoopTest : public CloudTest {
protected:
  void SetUp() override {
    CloudTest::SetUp();
    device = center.addDevice("书房电脑");
  }
  void TearDown() override {
    if (cloud) cloud->close();
    CloudTest::TearDown();
  }

  // A client signed in as `device` (unless told otherwise), its loop on the manual ticker->
  void startLoop(bool signedIn = true) {
    if (signedIn) writeCloudFile(this->signedIn(device.token, device.deviceID));
    CloudOptions o = options();
    o.loopTick = ticker->ticker();
    o.clock = &clock;
    cloud = mustMake(std::move(o));
    ASSERT_TRUE(cloud);
    cloud->start();
  }
  // n ticks of 250 ms of simulated time.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance(250ms);
      ASSERT_TRUE(ticker->tick()) << "tick " << i;
    }
  }
  // The member as the console shows it; every look also holds the text the console writes to
  // the document's encoding, byte for byte.
  Json cloudState() {
    auto lock = agent->lock();
    Json state = cloud->publicState();
    std::string text;
    cloud->writeState(text);
    EXPECT_EQ(text, encodeJson(state));
    return state;
  }
  static CannedReply pollWith(Json reply) { return CannedReply::json(200, encodeJson(reply)); }
  Json command(std::string action, Json extra = Json::object()) {
    Json c{{"device_id", device.deviceID}, {"request_id", "r-" + action}, {"action", std::move(action)}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
  }
  void writeReceiptFile(const std::string& deviceID, const ChatReceipt& receipt) {
    sandbox.write("state/chat-receipt.json", encodeJson(toJson(SavedChatReceipt{deviceID, receipt})));
  }
  // One chat step run as the loop runs it (conversation "c1", execution "e1", receipt "rc-1",
  // index 2), with `cloud` made already.
  ChatReceipt executeStep(Json step, const Context& context = Context()) {
    ChatDispatch dispatch;
    dispatch.conversationID = "c1";
    dispatch.executionID = "e1";
    dispatch.receipt = "rc-1";
    dispatch.index = 2;
    EXPECT_FALSE(fromJson(step, dispatch.step)) << step.dump();
    return cloud->executeChatStep(context, cloud->snapshot(), dispatch);
  }
  // The vision service's answers to a visual step, one action per round, in turn.
  void vision(const std::vector<Json>& actions) {
    std::vector<CannedReply> replies;
    for (const Json& a : actions) replies.push_back(CannedReply::json(200, encodeJson(Json{{"action", a}})));
    center.aiReplies("/api/ai/desktop/vision", std::move(replies));
  }
  // The bodies of the vision requests the center has received, in order.
  std::vector<Json> visionRequests() {
    std::vector<Json> out;
    for (const auto& call : center.calls("ai")) {
      if (call.aiPath == "/api/ai/desktop/vision") out.push_back(call.json["body"]);
    }
    return out;
  }
  static ChatReceipt aReceipt() {
    return ChatReceipt{"c1", "e1", "rc-1", 2, "done", "已完成", ""};
  }

  FakeCenter::Device device;
  std::unique_ptr<ManualTicker> ticker = std::make_unique<ManualTicker>();
  std::unique_ptr<CloudClient> cloud;
};

}  // namespace zelt::test
