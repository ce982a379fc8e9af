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
//   "poll"        → 200 {"device_name": the device's name}, with the work given to the center
//                 (see "Work" below): the next queued command for the device as "request", the
//                 chat step on offer as "step" with its conversation as "chat", "cancel": true
//                 once after requestCancel()
//   "result"      → 200 {"ok": true}; a body {"chat": receipt} is recorded as a receipt delivery
//                 (also when a scripted reply answers it) and, answered 200, ends the offer of
//                 the step whose "receipt" id it names
//   "ai"          by the body's "path": "/api/ai/chat", ".../delete" and
//                 "/api/ai/desktop/chat/action" → 200 {"ok": true}; "/api/ai/conversations" →
//                 200 {"conversations": []}; any other path unscripted → 404 {"message": ...}
//
// Files under the base ("/client/desktop/release.json", WinGet components) are served by GET
// once a test gives them with file(). Every call to the center's call prefix is recorded, with
// its name, headers and body, before it is answered; the notable ones (codes sent, sign-ins, polls
// that carry work, results, receipts, revocations) also go to the event sink, if one is set.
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
#include "fakes/test_https_server.h"

namespace zelt::test {

class FakeCenter {
public:
  struct Options {
    std::vector<std::string> names{"127.0.0.1", "localhost"};
    // Serve this identity instead of one the test CA issues for names.
    std::optional<net::TlsIdentity> identity;
    std::uint16_t port = 0;  // 0: the system picks one
    std::string smsCode = "123456";
    // Each "sms/send" makes a fresh four-digit code for its phone, and only the last one sent to
    // that phone is accepted (smsCode is not used).
    bool randomCodes = false;
  };

  // Something a person watching the center wants to see. kind: "sms" {phone, code}, "verify"
  // {phone, ok}, "register" {device_id, name}, "revoke" {device_id, by: "client" or
  // "center"}, "poll" {device_id, and the work it carried: request, step, chat, cancel},
  // "result" {device_id, body}, "receipt" {device_id, receipt}, "ai" {device_id, path}; and
  // "call" {name, device_id} first for every call (device_id empty without a known token).
  struct Event {
    std::string kind;
    Json detail;
  };
  using EventSink = std::function<void(const Event&)>;

  // One delivery of a chat receipt ({"chat": receipt} posted to "result").
  struct ReceiptDelivery {
    std::string receiptID;  // the receipt's "receipt"
    std::string deviceID;
    std::string body;       // the whole posted body, as sent
    Json receipt;           // its "chat" member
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
  // The id of the device with that token, revoked or not; empty when none has it.
  std::string deviceOf(std::string_view token) const;

  // ---- Work ----

  // A command for a poll's "request", delivered once: to the first poll of the device it names
  // in "device_id", or of any device when it names none (the member is then filled with that
  // device's id).
  void queueCommand(Json command);
  // A chat dispatch offered as the "step" of every poll, with conversation as "chat" (null: a
  // conversation whose "execution" names the dispatch's), until a receipt with the dispatch's
  // "receipt" id arrives; dispatches given later wait their turn.
  void offerStep(Json dispatch, Json conversation = nullptr);
  // The next poll carries "cancel": true.
  void requestCancel();
  // Signs a device out from the center's side: its token is refused (401) from then on. False
  // when no device has that id.
  bool revokeDevice(std::string_view deviceID);
  // Commands queued and steps on offer that no poll has taken yet.
  std::size_t queuedCommands() const;
  std::size_t offeredSteps() const;

  // Every receipt delivery so far, in arrival order (repeats included); or those for one id.
  std::vector<ReceiptDelivery> receipts() const;
  std::vector<ReceiptDelivery> receipts(std::string_view receiptID) const;

  // Where events go (called on a server thread, outside the center's lock); replaces any sink
  // set before.
  void onEvent(EventSink sink);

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
  // The poll's reply for a device, taking its work (mu_ held).
  Json pollReply(const Device& device);
  // Records a receipt delivery; ends the offer of the step it answers (mu_ held).
  void recordReceipt(const Call& call);
  void endOffer(const Call& call);
  void emit(std::string kind, Json detail);
  Device makeDevice(std::string name);

  Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  std::map<std::string, Script, std::less<>> scripts_;
  std::map<std::string, Script, std::less<>> aiScripts_;
  std::vector<Device> devices_;
  std::map<std::string, std::string, std::less<>> codes_;  // phone → last code sent (randomCodes)
  std::vector<Json> commands_;
  struct Offer {
    Json dispatch;
    Json conversation;
  };
  std::vector<Offer> steps_;
  bool cancel_ = false;
  std::vector<ReceiptDelivery> receipts_;
  EventSink sink_;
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
