// The official messaging interface: WeCom application messages ("wecom") and WeChat
// customer-service messages ("wechat_kf") through the WeCom server API.
//
// "corpsecret" and "access_token" travel in the query string, so a URL of this interface is
// never written anywhere: not into an error, not into a log.
#include <algorithm>
#include <limits>

#include "messaging/execution_router.h"
#include "messaging/official_messages.h"
#include "net/address.h"
#include "core/token.h"

namespace zelt {

namespace {

constexpr std::string_view kTokenPath = "/cgi-bin/gettoken";
constexpr std::string_view kWecomSendPath = "/cgi-bin/message/send";
constexpr std::string_view kServiceSendPath = "/cgi-bin/kf/send_msg";

// Query escaping of form encoding: unreserved bytes stay, a space becomes "+", the rest %XX.
void appendFormEscaped(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
}

std::string numberText(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  return std::to_string(value.get<std::int64_t>());
}

Error officialError(std::string_view message) { return Error(std::string(message)); }

// A text member that is present and not empty (a member of another type counts as not empty:
// it cannot be shown to be empty).
bool filledMember(const Json& answer, std::string_view key) {
  auto it = answer.find(std::string(key));
  if (it == answer.end() || it->is_null()) return false;
  return !it->is_string() || !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::string formEncode(std::vector<std::pair<std::string, std::string>> query) {
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out.push_back('&');
    appendFormEscaped(out, key);
    out.push_back('=');
    appendFormEscaped(out, value);
  }
  return out;
}

bool validOfficialBase(std::string_view base) {
  const std::optional<Url> address = parseUrl(base);
  return address && address->scheme == "https" && !address->userInfo && !address->host.empty() && !address->query &&
         !address->fragment && (address->path.empty() || address->path == "/");
}

Result<Json> ExecutionRouter::officialCall(const Context& context, std::string_view path,
                                           const std::vector<std::pair<std::string, std::string>>& query,
                                           const std::optional<Json>& body) {
  if (!validOfficialBase(options_.officialBase) || !path.starts_with("/")) {
    return officialError(kOfficialRequestInvalid);
  }
  std::string base = options_.officialBase;
  if (base.ends_with('/')) base.pop_back();

  net::ClientRequest request;
  request.method = body ? "POST" : "GET";
  request.url = base + std::string(path) + "?" + formEncode(query);
  request.headers.set("Content-Type", "application/json");
  if (body) request.body = encodeJson(*body);
  request.bodyLimit = options_.officialReplyLimit;
  request.timeout = options_.officialTimeout;

  net::ClientError failure;
  std::optional<net::ClientReply> reply = client_->send(request, context, &failure);
  if (!reply) return officialError(kOfficialConnectionLost);
  if (reply->status != 200) {
    return Error(std::string(kOfficialHttpPrefix) + std::to_string(reply->status) + std::string(kOfficialHttpSuffix));
  }
  if (reply->bodyIncomplete || reply->bodyTooLarge || reply->body.size() > options_.officialReplyLimit) {
    return officialError(kOfficialUnverifiable);
  }
  Result<Json> answer = parseJson(reply->body, options_.officialReplyLimit);
  if (!answer || !answer->is_object()) return officialError(kOfficialUnverifiable);
  auto code = answer->find("errcode");
  if (code == answer->end() || !code->is_number_integer()) return officialError(kOfficialUnverifiable);
  const bool zero = code->is_number_unsigned() ? code->get<std::uint64_t>() == 0 : code->get<std::int64_t>() == 0;
  if (!zero) {
    return Error(std::string(kOfficialRefusedPrefix) + numberText(*code) + std::string(kOfficialRefusedSuffix));
  }
  return std::move(*answer);
}

Result<std::string> ExecutionRouter::officialToken(const Context& context) {
  // One fetch at a time, so that concurrent sends fetch once; the router's own lock is not held
  // meanwhile, so the console state never waits for the interface.
  std::lock_guard<std::mutex> fetching(tokenFetchMu_);
  std::string corpID;
  std::string secret;
  std::uint64_t version = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!token_.empty() && options_.clock->steadyNow() < tokenUntil_) return token_;
    corpID = disk_.config.corpID;
    secret = disk_.config.secret;
    version = configVersion_;
  }
  if (corpID.empty() || secret.empty()) return officialError(kOfficialIncomplete);

  Result<Json> answer = officialCall(context, kTokenPath, {{"corpid", corpID}, {"corpsecret", secret}}, std::nullopt);
  if (!answer) return answer.error();
  auto token = answer->find("access_token");
  auto expires = answer->find("expires_in");
  if (token == answer->end() || !token->is_string() || token->get_ref<const std::string&>().empty() ||
      expires == answer->end() || !expires->is_number_integer() ||
      (expires->is_number_unsigned() ? expires->get<std::uint64_t>() < 120 : expires->get<std::int64_t>() < 120)) {
    return officialError(kOfficialTokenInvalid);
  }
  // Ten years at most: a larger figure would only overflow the time arithmetic.
  constexpr std::int64_t kLongest = 10LL * 365 * 24 * 3600;
  const std::int64_t seconds =
      expires->is_number_unsigned()
          ? static_cast<std::int64_t>(std::min<std::uint64_t>(expires->get<std::uint64_t>(), kLongest))
          : std::min<std::int64_t>(expires->get<std::int64_t>(), kLongest);
  std::string fetched = token->get<std::string>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Settings saved meanwhile: the token belongs to the old ones and is used for this call only.
    if (configVersion_ == version) {
      token_ = fetched;
      tokenUntil_ = options_.clock->steadyNow() + std::chrono::seconds(seconds - 60);
    }
  }
  return fetched;
}

Result<std::string> ExecutionRouter::sendOfficial(const Context& context, const std::string& text,
                                                  const Reservation& reservation,
                                                  const OfficialRecipient& recipient) {
  Result<std::string> token = officialToken(context);
  if (!token) {
    block(token.error().message());
    return token.error();
  }
  std::int64_t agentID = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    agentID = disk_.config.agentID;
  }

  Json body = Json::object();
  body["touser"] = recipient.id;
  body["msgtype"] = "text";
  body["text"] = Json{{"content", text}};
  std::string_view path;
  if (recipient.provider == "wecom") {
    body["agentid"] = agentID;
    body["enable_duplicate_check"] = 1;
    body["duplicate_check_interval"] = 300;
    path = kWecomSendPath;
  } else {
    body["open_kfid"] = recipient.service;
    body["msgid"] = zelt::token().substr(0, 32);
    path = kServiceSendPath;
  }

  Result<Completion> completion = reservation();
  if (!completion) return completion.error();

  Result<Json> answer = officialCall(context, path, {{"access_token", *token}}, body);
  Error failure = answer.error();
  std::string msgid;
  if (!failure) {
    if (filledMember(*answer, "invaliduser") || filledMember(*answer, "unlicenseduser")) {
      failure = officialError(kOfficialRecipientRefused);
    } else if (auto id = answer->find("msgid"); id == answer->end() || !id->is_string() ||
                                                 id->get_ref<const std::string&>().empty()) {
      failure = officialError(kOfficialNoMessageID);
    } else {
      msgid = id->get<std::string>();
    }
  }
  if (failure) {
    // An expired or revoked token must not live on until its own end.
    std::lock_guard<std::mutex> lock(mu_);
    if (token_ == *token) {
      token_.clear();
      tokenUntil_ = SteadyTime{};
    }
  }
  Error completed = (*completion)(!failure);
  if (failure) return failure;
  if (completed) return completed;
  return std::string(kOfficialAccepted) + msgid;
}

}  // namespace zelt
