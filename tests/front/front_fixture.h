// Shared pieces of the local front's tests: recording fakes of the subsystems, and a fixture with
// an agent on a sandbox workspace, a fake clock, both handlers and request builders.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "front/agent.h"
#include "phone/pairing.h"
#include "workspace/tasks.h"
#include "core/json.h"
#include "front/serve.h"
#include "app/areas.h"
#include "front/reply.h"
#include "net/http_types.h"
#include "support/fake_clock.h"
#include "support/sandbox.h"

namespace zelt::test {

// Records calls in order, shared by the fakes of one test.
class CallLog {
public:
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  bool has(std::string_view call) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& c : calls_) {
      if (c == call) return true;
    }
    return false;
  }

private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeCloud final : public CloudService {
public:
  explicit FakeCloud(CallLog& log) : log_(log) {}
  Json publicState() override { return Json{{"enabled", true}, {"online", true}, {"message", "fake"}}; }
  void localAPI(const net::Request& request, net::Response& response) override {
    log_.add("cloud.localAPI " + request.path);
    if (onLocalAPI) onLocalAPI();
    reply(response, Json{{"cloud", request.path}});
  }
  Error disconnect(const std::string& reason) override {
    log_.add("cloud.disconnect " + reason);
    return disconnectError;
  }
  bool signedIn() override { return signedInValue; }
  void setChatEnabled(bool enabled) override { log_.add(std::string("cloud.setChatEnabled ") + (enabled ? "1" : "0")); }
  void close() override { log_.add("cloud.close"); }

  bool signedInValue = false;
  Error disconnectError;
  std::function<void()> onLocalAPI;

private:
  CallLog& log_;
};

class FakeDesktop final : public DesktopService {
public:
  explicit FakeDesktop(CallLog& log) : log_(log) {}
  Json state() override { return stateValue; }
  Error setPermissions(bool enabled, bool install, bool fullControl) override {
    log_.add(std::string("desktop.setPermissions ") + (enabled ? "1" : "0") + (install ? "1" : "0") +
             (fullControl ? "1" : "0"));
    return permissionsError;
  }
  void revoke() override { log_.add("desktop.revoke"); }
  bool available() override { return availableValue; }
  bool enabled() override { return enabledValue; }
  bool fastPoll() override { return false; }
  void touch() override { log_.add("desktop.touch"); }
  void setComponentBase(std::string base) override { componentBase = std::move(base); }
  Result<Json> executeContext(const Context&, std::string_view command, const std::string& owner,
                              SendPermit) override {
    log_.add("desktop.executeContext " + owner + " " + std::string(command));
    return executeResult;
  }
  void close() override { log_.add("desktop.close"); }
  Error permissionsError;
  Json stateValue = Json{{"enabled", false}};
  bool availableValue = false;
  std::string componentBase;
  bool enabledValue = false;
  Result<Json> executeResult = Error("请先在电脑端开启桌面控制");

private:
  CallLog& log_;
};

class FakeExecution final : public ExecutionService {
public:
  explicit FakeExecution(CallLog& log) : log_(log) {}
  Json publicState() override { return Json{{"blocked", ""}}; }
  void localAPI(const net::Request& request, net::Response& response) override {
    log_.add("execution.localAPI " + request.path);
    reply(response, publicState());
  }
  void close() override { log_.add("execution.close"); }

private:
  CallLog& log_;
};

class FakeUpdater final : public UpdateService {
public:
  explicit FakeUpdater(CallLog& log) : log_(log) {}
  Json publicState() override { return Json{{"auto_enabled", autoEnabled}, {"state", "idle"}}; }
  void setAutoEnabled(bool enabled) override {
    log_.add(std::string("updater.setAutoEnabled ") + (enabled ? "1" : "0"));
    autoEnabled = enabled;
  }
  Error checkNow() override {
    log_.add("updater.checkNow");
    return checkError;
  }
  void close() override { log_.add("updater.close"); }
  bool autoEnabled = true;
  Error checkError;

private:
  CallLog& log_;
};

class FakeScheduler final : public ScheduleService {
public:
  explicit FakeScheduler(CallLog& log) : log_(log) {}
  Json publicState() override { return Json{{"tasks", Json::array()}, {"running", false}}; }
  Result<Json> add(const std::string& spec, const std::string& prompt) override {
    log_.add("scheduler.add " + spec + " " + prompt);
    if (error) return error;
    return Json{{"id", "t1"}};
  }
  Error runNow(const std::string& id) override {
    log_.add("scheduler.runNow " + id);
    return error;
  }
  Error remove(const std::string& id) override {
    log_.add("scheduler.remove " + id);
    return error;
  }
  Result<Json> toggle(const std::string& id) override {
    log_.add("scheduler.toggle " + id);
    if (error) return error;
    return Json{{"id", id}, {"enabled", false}};
  }
  void close() override { log_.add("scheduler.close"); }
  Error error;

private:
  CallLog& log_;
};

inline constexpr std::uint16_t kConsolePort = 8080;
inline constexpr std::uint16_t kPhonePort = 8443;
inline const std::string kConsoleHost = "127.0.0.1:8080";
inline const std::string kConsoleOrigin = "http://127.0.0.1:8080";
inline const std::string kPhoneHost = "192.168.1.5:8443";
inline const std::string kPhoneOrigin = "https://192.168.1.5:8443";
inline const std::string kPhonePeer = "192.168.1.20";

// A request as the server hands it to the handler; the target is split like the server does.
inline net::Request makeRequest(std::string method, std::string target) {
  net::Request r;
  r.method = std::move(method);
  r.target = target;
  const auto question = target.find('?');
  r.path = net::percentDecode(std::string_view(target).substr(0, question), false);
  r.rawQuery = question == std::string::npos ? std::string() : target.substr(question + 1);
  return r;
}

class FrontTest : public SandboxTest {
protected:
  void SetUp() override {
    AgentOptions options;
    options.clock = &clock;
    options.openFolder = [this](const std::filesystem::path& folder) {
      log.add("openFolder " + folder.string());
      return openFolderError;
    };
    options.onQuit = [this] { log.add("onQuit"); };
    auto made = newAgent(sandbox / "workspace", std::move(options));
    ASSERT_TRUE(made) << made.error().message();
    agent = std::move(*made);
    registerAreas(*agent);
    // The front's tests see each subsystem absent or as a recording fake (the desktop control
    // and the artifact routes that registerAreas attaches are tested on their own, and with the
    // whole agent there).
    agent->desktop.reset();
    agent->artifacts.reset();
    agent->localOrigin = kConsoleOrigin;
    agent->phoneHosts = {"127.0.0.1:8443", kPhoneHost};
    agent->allowedNetworks = {Ipv4Prefix{{127, 0, 0, 0}, 8}, Ipv4Prefix{{192, 168, 1, 0}, 24}};
    agent->fingerprint = std::string(64, 'f');
    local = localHandler(*agent);
    phone = phoneHandler(*agent);
  }

  // A console request from the browser that holds the owner cookie.
  net::Request console(std::string method, std::string target, std::string body = {}) {
    net::Request r = makeRequest(std::move(method), std::move(target));
    r.host = agent->localOrigin.substr(std::string_view("http://").size());
    r.peerAddress = "127.0.0.1:50000";
    r.peerIP = "127.0.0.1";
    r.headers.add("Cookie", std::string(kOwnerCookie) + "=" + agent->localKey());
    if (r.method == "POST") {
      r.headers.add("Origin", agent->localOrigin);
      r.headers.add("Content-Type", "application/json");
      r.body = std::move(body);
    }
    return r;
  }

  // A phone request over TLS from peer, with the given cookies ("a=b; c=d").
  net::Request phoneRequest(std::string method, std::string target, std::string body = {},
                            std::string cookies = {}, std::string peer = kPhonePeer) {
    net::Request r = makeRequest(std::move(method), std::move(target));
    r.host = kPhoneHost;
    r.peerAddress = peer + ":40000";
    r.peerIP = peer;
    r.tls = true;
    if (!cookies.empty()) r.headers.add("Cookie", cookies);
    if (r.method == "POST") {
      r.headers.add("Origin", kPhoneOrigin);
      r.headers.add("Content-Type", "application/json");
      r.body = std::move(body);
    }
    return r;
  }

  net::Response call(const net::Handler& h, const net::Request& r) {
    net::Response w;
    h(r, w);
    return w;
  }
  net::Response callLocal(const net::Request& r) { return call(local, r); }
  net::Response callPhone(const net::Request& r) { return call(phone, r); }

  static Json body(const net::Response& w) {
    auto parsed = parseJson(w.body, 1 << 20);
    if (!parsed) {
      ADD_FAILURE() << "not JSON: " << w.body;
      return Json();
    }
    return *parsed;
  }
  static std::string errorOf(const net::Response& w) {
    Json j = body(w);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>()
                                                                          : std::string("<no error>");
  }

  Json state() {
    net::Response w = callLocal(console("GET", "/api/local/state"));
    EXPECT_EQ(w.status, 200) << w.body;
    return body(w);
  }
  std::string currentCode() { return state()["code"].get<std::string>(); }
  // The agent's areas (mu held for what they guard).
  PhonePairing& pairing() { return phonePairing(*agent); }
  FileTasks& tasks() { return fileTasks(*agent); }

  FakeClock clock;
  CallLog log;
  Error openFolderError;
  std::unique_ptr<Agent> agent;
  net::Handler local;
  net::Handler phone;
};

}  // namespace zelt::test
