// The execution router's test fixture: a state folder, a fake clock, a protector that seals
// visibly, a writer that can be told to fail, and a pause that moves the fake clock instead of
// sleeping (and records how long each wait was).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "messaging/execution_router.h"
#include "support/fake_clock.h"
#include "support/sandbox.h"
#include "system/files.h"

namespace zelt::test {

// Seals by reversing the text behind a marker of its own; one that cannot open can be asked for.
class ReversingProtector final : public SecretProtector {
public:
  std::atomic<bool> canUnprotect{true};
  Result<std::string> protect(std::string_view secret) const override {
    return "rev:" + std::string(secret.rbegin(), secret.rend());
  }
  Result<std::string> unprotect(std::string_view stored) const override {
    if (!canUnprotect || !stored.starts_with("rev:")) return Error("无法读取登录凭据");
    stored.remove_prefix(4);
    return std::string(stored.rbegin(), stored.rend());
  }
};

// A managed browser that only counts.
class CountingBrowser final : public ManagedBrowserHost {
public:
  Error start(const Context&, const std::string& browserPath) override {
    std::lock_guard lock(mu);
    starts.push_back(browserPath);
    return startError;
  }
  void close() override {
    std::lock_guard lock(mu);
    ++closes;
  }
  std::mutex mu;
  std::vector<std::string> starts;
  int closes = 0;
  Error startError;
};

inline constexpr const char* kAccount = "0123456789abcdef0123456789abcdef:13800000000";

inline MessageStep personStep(std::string recipient, std::string text) {
  return MessageStep{"微信", std::move(recipient), "", std::move(text)};
}

inline std::string taskKeyOf(const std::string& receipt) { return messageKey({kAccount, receipt}); }
inline std::string contentKeyOf(const MessageStep& step) {
  return messageKey({kAccount, step.recipientKind.empty() ? "person" : step.recipientKind, step.recipient, step.text});
}

inline ExecutionConfig officialConfig() {
  ExecutionConfig config;
  config.corpID = "corp-1";
  config.agentID = 1000002;
  config.secret = "secret-1";
  config.recipients = {{"张三", "wecom", "zhangsan", ""}, {"客户李四", "wechat_kf", "wm-lisi", "wk-service"}};
  return config;
}

class RouterTest : public SandboxTest {
protected:
  void SetUp() override { ASSERT_FALSE(createDirectories(stateDir())); }

  std::filesystem::path stateDir() const { return sandbox / "state"; }
  std::filesystem::path ledger() const { return stateDir() / "execution.json"; }

  RouterOptions options() {
    RouterOptions o;
    o.clock = &clock;
    o.protector = &protector;
    o.write = [this](const std::filesystem::path& path, std::string_view bytes) -> Error {
      if (failWrites) return Error("无法写入文件");
      ++writes;
      if (FileError e = writeFileAtomic(path, bytes, ".execution-", RenameDurability::required)) return e;
      return Error();
    };
    o.wait = [this](const Context& context, std::chrono::nanoseconds duration) {
      {
        std::lock_guard lock(waitMu);
        waits.push_back(duration);
        // With a step, a wait lets only that much time pass: the router looks again and waits
        // for the rest, so that many waiters at once do not add their waits up.
        clock.advance(waitStep ? std::min(duration, *waitStep) : duration);
      }
      if (duringWait) {
        auto hook = std::exchange(duringWait, nullptr);
        hook();
      }
      return !context.done();
    };
    o.browser = browser;
    return o;
  }

  std::unique_ptr<ExecutionRouter> make(RouterOptions o) {
    auto made = newExecutionRouter(stateDir(), std::move(o));
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(*made) : nullptr;
  }
  std::unique_ptr<ExecutionRouter> make() { return make(options()); }

  // "execution.json" as JSON (null when it cannot be read).
  Json disk() const {
    FileResult<std::string> text = readRegularFile(ledger(), 64u << 20);
    if (!text) return nullptr;
    Result<Json> doc = parseJson(*text, text->size());
    return doc ? *doc : Json();
  }

  FakeClock clock;
  ReversingProtector protector;
  std::shared_ptr<CountingBrowser> browser = std::make_shared<CountingBrowser>();
  std::atomic<bool> failWrites{false};
  std::atomic<int> writes{0};
  std::mutex waitMu;
  std::vector<std::chrono::nanoseconds> waits;
  std::optional<std::chrono::nanoseconds> waitStep;
  // Runs once, at the end of the next wait (without the router's lock).
  std::function<void()> duringWait;
};

}  // namespace zelt::test
