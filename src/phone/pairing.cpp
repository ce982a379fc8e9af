#include "phone/pairing.h"

#include <cstdio>

#include "core/text.h"
#include "core/token.h"
#include "front/http.h"

namespace zelt {

namespace {
constexpr std::size_t kMaxDeviceName = 80;
}  // namespace

std::string newPairingCode() {
  // randomUint32Below draws without modulo bias, so every code is equally likely.
  const std::uint32_t n = randomUint32Below(1000000);
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n));
  return std::string(text, 6);
}

void Agent::refreshCode() {
  code_ = newPairingCode();
  codeExpires_ = clock_->now() + kCodeLifetime;
  attempts_ = 0;
  pending_.reset();
}

bool Agent::decidePairing(bool allow) {
  const SystemTime now = clock_->now();
  if (!pending_ || pending_->state != "waiting" || !(now < pending_->expires)) return false;
  if (!allow) {
    pending_->state = "denied";
    return true;
  }
  PhoneSession session{token(), pending_->name, pending_->peer, now + kSessionLifetime};
  pending_->sessionToken = session.token;
  pending_->state = "approved";
  phone_ = std::move(session);
  return true;
}

void pairRoute(Agent& agent, const net::Request& request, net::Response& response) {
  PairBody body;
  if (!readBody(response, request, body)) return;
  agent.pairAttempt(request, response, body.code, body.name);
}

void pairStatusRoute(Agent& agent, const net::Request& request, net::Response& response) {
  if (request.method != "GET") return fail(response, 405, "需要 GET 请求");
  agent.pairStatus(request, response);
}

void Agent::pairAttempt(const net::Request& request, net::Response& response, const std::string& submitted,
                        const std::string& deviceName) {
  const SystemTime now = clock_->now();
  if (phone_) return fail(response, 409, "电脑已有连接，请先在电脑端断开");
  if (validCode().empty()) return fail(response, 429, "配对码已失效，请在电脑端刷新");
  // Every request past this point uses up one of the five attempts, whatever it carries, so
  // that guessing is bounded even by requests that fail later checks.
  ++attempts_;
  if (!equal(submitted, code_)) return fail(response, 403, "配对码错误");
  if (pending_ && now < pending_->expires) return fail(response, 409, "有待确认的配对，请在电脑端处理");
  std::string name = trimSpace(deviceName);
  if (name.empty() || name.size() > kMaxDeviceName) return fail(response, 400, "设备名称为 1–80 字节");
  pending_ = Pairing{token(), std::move(name), peerIP(request.peerAddress), "waiting", now + kPairingLifetime, {}};
  code_.clear();  // single use; its expiry and attempts stay as they are
  setCookie(response, kPendingCookie, pending_->ticket, true, kPendingCookieMaxAge);
  reply(response, Json{{"state", "waiting"}});
}

void Agent::pairStatus(const net::Request& request, net::Response& response) {
  const SystemTime now = clock_->now();
  // The ticket alone is not enough: the poll must come from the address that asked, so that a
  // ticket seen elsewhere on the network cannot collect the session.
  if (!pending_ || !equal(cookie(request, kPendingCookie), pending_->ticket) ||
      peerIP(request.peerAddress) != pending_->peer || !(now < pending_->expires)) {
    return fail(response, 401, "配对已失效，请重新获取配对码");
  }
  const std::string state = pending_->state;
  if (state == "approved" && phone_ && equal(phone_->token, pending_->sessionToken)) {
    setCookie(response, kPhoneCookie, phone_->token, true, kPhoneCookieMaxAge);
    setCookie(response, kPendingCookie, "", true, -1);
    pending_.reset();
  }
  reply(response, Json{{"state", state}});
}

}  // namespace zelt
