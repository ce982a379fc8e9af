#include "support/fake_official_api.h"

#include <utility>

#include "system/files.h"

namespace zelt::test {

namespace {

void answer(net::Response& response, int status, const Json& body) {
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = encodeJson(body);
}

std::set<std::string> attemptingKeys(const std::filesystem::path& ledger) {
  std::set<std::string> keys;
  if (ledger.empty()) return keys;
  FileResult<std::string> text = readRegularFile(ledger, 64u << 20);
  if (!text) return keys;
  Result<Json> doc = parseJson(*text, text->size());
  if (!doc || !doc->is_object() || !doc->contains("records") || !(*doc)["records"].is_object()) return keys;
  for (const auto& [key, record] : (*doc)["records"].items()) {
    if (record.is_object() && record.value("state", Json("")) == "attempting") keys.insert(key);
  }
  return keys;
}

}  // namespace

FakeOfficialApi::FakeOfficialApi(std::filesystem::path ledger) : ledger_(std::move(ledger)) {
  for (const char* path : {kTokenPath, kWecomPath, kServicePath}) {
    server_.route("*", path, [this, path](const net::Request& request, net::Response& response) {
      handle(path, request, response);
    });
  }
}

FakeOfficialApi::~FakeOfficialApi() { server_.stop(); }

void FakeOfficialApi::setCredentials(std::string corpID, std::string secret) {
  std::lock_guard lock(mu_);
  corpID_ = std::move(corpID);
  secret_ = std::move(secret);
}

void FakeOfficialApi::setExpiresIn(Json value) {
  std::lock_guard lock(mu_);
  expiresIn_ = std::move(value);
}

void FakeOfficialApi::setSendExtra(Json members) {
  std::lock_guard lock(mu_);
  sendExtra_ = std::move(members);
}

void FakeOfficialApi::expireTokens() {
  std::lock_guard lock(mu_);
  live_.clear();
}

void FakeOfficialApi::script(const std::string& path, std::vector<CannedReply> answers) {
  std::lock_guard lock(mu_);
  for (auto& a : answers) scripts_[path].push_back(std::move(a));
}

void FakeOfficialApi::onTokenRequest(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  tokenHook_ = std::move(hook);
}

std::vector<FakeOfficialApi::Call> FakeOfficialApi::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeOfficialApi::Call> FakeOfficialApi::calls(const std::string& path) const {
  std::vector<Call> out;
  for (Call& c : calls()) {
    if (c.path == path) out.push_back(std::move(c));
  }
  return out;
}

std::vector<FakeOfficialApi::Call> FakeOfficialApi::sends() const {
  std::vector<Call> out;
  for (Call& c : calls()) {
    if (c.path != kTokenPath) out.push_back(std::move(c));
  }
  return out;
}

bool FakeOfficialApi::bothAttempting(const Call& send, const std::string& taskKey, const std::string& contentKey) {
  return send.attempting.contains(taskKey) && send.attempting.contains(contentKey);
}

void FakeOfficialApi::handle(const std::string& path, const net::Request& request, net::Response& response) {
  Call call;
  call.method = request.method;
  call.path = path;
  call.contentType = request.headers.get("Content-Type");
  call.corpID = request.query("corpid");
  call.secret = request.query("corpsecret");
  call.accessToken = request.query("access_token");
  call.body = request.body;
  if (path != kTokenPath) call.attempting = attemptingKeys(ledger_);

  std::function<void()> hook;
  std::optional<CannedReply> scripted;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (auto it = scripts_.find(path); it != scripts_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    }
    if (path == kTokenPath) hook = tokenHook_;
  }
  if (path == kTokenPath && hook) hook();
  if (scripted) {
    if (scripted->delay.count() > 0) server_.pause(scripted->delay);
    response.status = scripted->status;
    response.headers = scripted->headers;
    response.body = scripted->body;
    return;
  }

  std::lock_guard lock(mu_);
  if (path == kTokenPath) {
    if (request.method != "GET") return answer(response, 200, Json{{"errcode", 43001}, {"errmsg", "require GET"}});
    if (call.corpID != corpID_ || call.secret != secret_) {
      return answer(response, 200, Json{{"errcode", 40001}, {"errmsg", "invalid credential"}});
    }
    const std::string token = "token-" + std::to_string(++issued_);
    live_.insert(token);
    return answer(response, 200, Json{{"errcode", 0}, {"errmsg", "ok"}, {"access_token", token}, {"expires_in", expiresIn_}});
  }
  if (request.method != "POST") return answer(response, 200, Json{{"errcode", 43002}, {"errmsg", "require POST"}});
  if (!live_.contains(call.accessToken)) {
    return answer(response, 200, Json{{"errcode", 42001}, {"errmsg", "access_token expired"}});
  }
  Result<Json> body = parseJson(request.body, request.body.size() + 1);
  if (!body || !body->is_object()) return answer(response, 200, Json{{"errcode", 47001}, {"errmsg", "data format error"}});
  Json reply{{"errcode", 0}, {"errmsg", "ok"}, {"msgid", "msg-" + std::to_string(++messages_)}};
  for (const auto& [key, value] : sendExtra_.items()) reply[key] = value;
  answer(response, 200, reply);
}

}  // namespace zelt::test
