// The cloud client's test fixture: an agent with a fake desktop, a state folder, the fake center
// on loopback and helpers for the stored sign-in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "center/cloud.h"
#include "front/front_fixture.h"
#include "fakes/fake_center.h"
#include "system/files.h"

namespace zelt::test {

// Seals by prefixing, like a real protector turns the token into another text; one that cannot
// seal or open can be asked for.
class MarkingProtector final : public SecretProtector {
public:
  bool canProtect = true;
  bool canUnprotect = true;
  Result<std::string> protect(std::string_view secret) const override {
    if (!canProtect) return Error("无法保护登录凭据");
    return secret.empty() ? std::string() : "sealed:" + std::string(secret);
  }
  Result<std::string> unprotect(std::string_view stored) const override {
    if (!canUnprotect) return Error("无法读取登录凭据");
    if (stored.empty()) return std::string();
    if (stored.rfind("sealed:", 0) != 0) return Error("无法读取登录凭据");
    return std::string(stored.substr(7));
  }
};

// Stores the token as it is (what the Linux protector does), so that files written by a test read
// back the same on every system; sealing itself is tested with MarkingProtector here and with the
// system's protector in protect_test.
class PlainProtector final : public SecretProtector {
public:
  Result<std::string> protect(std::string_view secret) const override { return std::string(secret); }
  Result<std::string> unprotect(std::string_view stored) const override { return std::string(stored); }
};

class CloudTest : public FrontTest {
protected:
  void SetUp() override {
    FrontTest::SetUp();
    agent->desktop = std::make_unique<FakeDesktop>(log);
    ASSERT_FALSE(createDirectories(stateDir()));
  }

  std::filesystem::path stateDir() const { return sandbox / "state"; }
  std::filesystem::path cloudFile() const { return stateDir() / "cloud.json"; }

  std::string workspace() {
    auto lock = agent->lock();
    return agent->workspace();
  }

  CloudConfig signedIn(const std::string& token, const std::string& deviceID) {
    return CloudConfig{token, deviceID, "13800000000", center.base(), workspace()};
  }
  void writeCloudFile(const CloudConfig& config) { sandbox.write("state/cloud.json", encodeJson(config)); }
  std::string cloudFileText() const { return Sandbox::read(cloudFile()); }
  CloudConfig storedConfig() const {
    CloudConfig config;
    EXPECT_FALSE(decodeStrict(cloudFileText(), config, kCloudFileLimit)) << cloudFileText();
    return config;
  }

  CloudOptions options() {
    CloudOptions o;
    o.transport = center.clientOptions();
    o.protector = &plain;
    return o;
  }
  PlainProtector plain;
  Result<std::unique_ptr<CloudClient>> make(CloudOptions o) {
    return newCloudClient(*agent, stateDir(), center.base(), std::move(o));
  }
  Result<std::unique_ptr<CloudClient>> make() { return make(options()); }
  std::unique_ptr<CloudClient> mustMake(CloudOptions o) {
    auto made = make(std::move(o));
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return nullptr;
    }
    return std::move(*made);
  }
  std::unique_ptr<CloudClient> mustMake() { return mustMake(options()); }

  Error disconnect(CloudClient& client, const std::string& reason) {
    auto lock = agent->lock();
    return client.disconnect(reason);
  }

  FakeCenter center;
};

}  // namespace zelt::test
