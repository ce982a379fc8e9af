// A fake account center on loopback for tests: HTTPS on 127.0.0.1 with a certificate of the test
// CA (names "127.0.0.1" and "localhost" unless told otherwise).
//
// It serves every center call (POST base + "/api/ai/desktop/native/" + name) and the AI paths
// forwarded through "ai", with the behaviour of a small center unless a test scripts the reply:
//
//   "sms/send"    {"phone"} → 200 {"ok": true}; no phone: 400
//   "sms/verify"  {"phone", "code"} → 200 {"phone", "identity_verified": true} for the code
//                 Options::smsCode; another code: 400 {"message": "验证码错误"}
//   "register"    {"platform", "name"} → 200 {"token" (162 characters), "device_id" (32)}: a new
//                 device whose token the center then accepts
//   token calls   ("revoke", "poll", "result", "ai") need "Authorization: Bearer <token>" of a
//                 device that is not revoked; otherwise 401 {"message": "设备登录已失效"}
//   "revoke"      → 200 {"ok": true}; the token is refused from then on
//   "poll"        → 200 {"device_name": the device's name} (no work)
//   "result"      → 200 {"ok": true}
//   "ai"          by the body's "path": "/api/ai/chat", ".../delete" and
//                 "/api/ai/desktop/chat/action" → 200 {"ok": true}; "/api/ai/conversations" →
//                 200 {"conversations": []}; any other path unscripted → 404 {"message": ...}
//
// Files under the base ("/client/desktop/release.json", WinGet components) are served by GET
// once a test gives them with file(). Every call to the center's call prefix is recorded, with
// its name, headers and body, before it is answered.
//
//   FakeCenter center;
//   center.reply("poll", FakeCenter::message(500, "维护中"));
//   ... the client calls center.base(), trusting center.caPem() ...
//   EXPECT_EQ(center.calls("revoke").size(), 1u);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "net/http_client.h"
#include "net/http_types.h"
#include "support/test_https_server.h"

namespace zelt::test {

class FakeCenter {
public:
  struct Options {
    std::vector<std::string> names{"127.0.0.1", "localhost"};
    std::string smsCode = "123456";
  };

  // A device the center knows.
  struct Device {
    std::string token;     // 162 characters
    std::string deviceID;  // 32 characters
    std::string name;
    bool revoked = false;
  };

  // One recorded call.
  struct Call {
    std::string name;    // e.g. "poll"; the path after the call prefix
    std::string aiPath;  // for "ai": the "path" of the body, when it is a text
    std::string method;
    net::Headers headers;
    std::string body;
    Json json;           // the body parsed, or null when it is not JSON
    std::string token;   // from "Authorization: Bearer ...", or empty
  };

  FakeCenter();
  explicit FakeCenter(Options options);
  FakeCenter(const FakeCenter&) = delete;
  FakeCenter& operator=(const FakeCenter&) = delete;

  // "https://127.0.0.1:<port>".
  std::string base() const { return server_.origin(); }
  std::uint16_t port() const { return server_.port(); }
  // The authority to trust, and client options that trust it.
  const std::string& caPem() const { return server_.trustPem(); }
  net::ClientOptions clientOptions() const;

  // ---- Scripting (each replaces the default behaviour until reset()) ----

  // The replies to a call, in turn; the last one repeats. Given for "ai" they answer every AI
  // path not scripted with aiReply.
  void reply(std::string_view name, CannedReply reply);
  void replies(std::string_view name, std::vector<CannedReply> replies);
  // The same for one AI path forwarded through "ai".
  void aiReply(std::string_view path, CannedReply reply);
  void aiReplies(std::string_view path, std::vector<CannedReply> replies);
  // Drops every scripted reply.
  void reset();
  // A file served by GET at path (for example "/client/desktop/release.json").
  void file(std::string path, CannedReply reply);

  // The center's failure form: the status and {"message": text}.
  static CannedReply message(int status, std::string text);
  // A 200 JSON reply {"pad": "xx..."} of exactly size bytes (at least 10), for body limits.
  static CannedReply jsonOfSize(std::size_t size);

  // ---- Devices ----

  // A device as "register" makes one.
  Device addDevice(std::string name = "测试电脑");
  std::vector<Device> devices() const;
  bool isRevoked(std::string_view token) const;

  // ---- Record ----

  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view name) const;
  // Waits until at least count calls of that name have arrived; false when the time ran out.
  bool waitForCalls(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;
  void clearCalls();

  // Stops serving: later connections are refused, pending delays end.
  void stop() { server_.stop(); }
  TestHttpsServer& server() { return server_; }

private:
  struct Script {
    std::vector<CannedReply> replies;
    std::size_t next = 0;
  };

  void handle(const std::string& name, const net::Request& request, net::Response& response);
  // The scripted reply for the key, if any (mu_ held).
  std::optional<CannedReply> scripted(std::map<std::string, Script, std::less<>>& scripts, std::string_view key);
  void answer(const CannedReply& canned, net::Response& response);
  void defaultReply(const Call& call, net::Response& response);
  Device makeDevice(std::string name);

  Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  std::map<std::string, Script, std::less<>> scripts_;
  std::map<std::string, Script, std::less<>> aiScripts_;
  std::vector<Device> devices_;
  TestHttpsServer server_;  // last: stops before the rest goes
};

// A loopback TLS server (certificate of the test CA for "127.0.0.1" and "localhost") that answers
// every request with fixed raw bytes and then drops the connection: for replies no real server
// would send, such as a body cut short or no HTTP at all.
class RawTlsServer {
public:
  explicit RawTlsServer(std::string response);
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // Requests received so far (header and body as sent).
  std::vector<std::string> requests() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace zelt::test
