// A loopback stand-in of the official messaging API (HTTPS with the test CA): "gettoken" checks
// the corporation id and secret and issues tokens; the two send paths check the token (one
// expired on the server's side answers errcode 42001) and accept the message with a fresh
// "msgid". Any answer can be scripted per path (status, body, a delay, a redirect), and every
// call is recorded, a send together with the ledger's "attempting" keys at the moment it arrived,
// so that a test can show that both keys of a message were on disk before the message left.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "fakes/test_https_server.h"

namespace zelt::test {

class FakeOfficialApi {
public:
  static constexpr const char* kTokenPath = "/cgi-bin/gettoken";
  static constexpr const char* kWecomPath = "/cgi-bin/message/send";
  static constexpr const char* kServicePath = "/cgi-bin/kf/send_msg";

  struct Call {
    std::string method;
    std::string path;
    std::string contentType;
    std::string corpID;       // "corpid"
    std::string secret;       // "corpsecret"
    std::string accessToken;  // "access_token"
    std::string body;
    // Sends: the keys of "attempting" records in the ledger when the send arrived (empty when
    // no ledger was named or it could not be read).
    std::set<std::string> attempting;
  };

  // ledger: the "execution.json" to look into at every send (may be empty).
  explicit FakeOfficialApi(std::filesystem::path ledger = {});
  ~FakeOfficialApi();
  FakeOfficialApi(const FakeOfficialApi&) = delete;
  FakeOfficialApi& operator=(const FakeOfficialApi&) = delete;

  std::string base() const { return server_.origin(); }
  const std::string& trustPem() const { return server_.trustPem(); }

  void setCredentials(std::string corpID, std::string secret);
  // "expires_in" of token answers (default 7200); any JSON value.
  void setExpiresIn(Json value);
  // Members merged into every successful send answer ("invaliduser", "msgid" ...).
  void setSendExtra(Json members);
  // Every token issued so far is expired on the server's side.
  void expireTokens();
  // The next answers of a path, one per call, instead of the normal ones; afterwards the normal
  // behaviour comes back.
  void script(const std::string& path, std::vector<CannedReply> answers);
  // Called on the server's thread before a token answer (a test may hold the fetch there).
  void onTokenRequest(std::function<void()> hook);

  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& path) const;
  // Calls of both send paths.
  std::vector<Call> sends() const;
  // Whether both keys were "attempting" in the ledger when that send arrived.
  static bool bothAttempting(const Call& send, const std::string& taskKey, const std::string& contentKey);

  void stop() { server_.stop(); }

private:
  void handle(const std::string& path, const net::Request& request, net::Response& response);

  const std::filesystem::path ledger_;
  mutable std::mutex mu_;
  std::string corpID_ = "corp-1";
  std::string secret_ = "secret-1";
  Json expiresIn_ = 7200;
  Json sendExtra_ = Json::object();
  std::set<std::string> live_;
  std::uint64_t issued_ = 0;
  std::uint64_t messages_ = 0;
  std::map<std::string, std::deque<CannedReply>> scripts_;
  std::function<void()> tokenHook_;
  std::vector<Call> calls_;
  TestHttpsServer server_;  // last: stops before the rest goes
};

}  // namespace zelt::test
