#include "phone/pairing.h"

#include <cstdio>

#include "core/text.h"
#include "core/token.h"
#include "front/reply.h"
#include "net/address.h"
#include "workspace/tasks.h"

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

PhonePairing::PhonePairing(const Clock& clock, FileTasks* tasks) : clock_(clock), tasks_(tasks) { refreshCode(); }

PhonePairing& phonePairing(Agent& agent) { return *agent.findPart<PhonePairing>(); }

std::string PhonePairing::validCode() const {
  if (code_.empty() || !(clock_.now() < codeExpires_) || attempts_ >= kMaxPairAttempts) return {};
  return code_;
}

void PhonePairing::refreshCode() {
  code_ = newPairingCode();
  codeExpires_ = clock_.now() + kCodeLifetime;
  attempts_ = 0;
  pending_.reset();
}

void PhonePairing::revoke() {
  if (phone_ && tasks_ != nullptr) tasks_->cancelOwner(phone_->token);
  pending_.reset();
  phone_.reset();
  code_.clear();
  codeExpires_ = kZeroTime;
}

void PhonePairing::workspaceChanged() { refreshCode(); }

void PhonePairing::expireStale() {
  const SystemTime now = clock_.now();
  if (phone_ && !(now < phone_->expires)) revoke();
  // An approval makes the session at once, but only the phone's status poll hands its token over.
  // When the pairing runs out first, nobody holds that session: without this the console would
  // show a connected phone for 8 hours and refuse new codes.
  if (pending_ && pending_->state == PairingState::approved && !(now < pending_->expires)) {
    if (phone_ && equal(phone_->token, pending_->sessionToken)) phone_.reset();
    pending_.reset();
  }
}

bool PhonePairing::decide(bool allow) {
  const SystemTime now = clock_.now();
  if (!pending_ || pending_->state != PairingState::waiting || !(now < pending_->expires)) return false;
  if (!allow) {
    pending_->state = PairingState::denied;
    return true;
  }
  PhoneSession session{token(), pending_->name, pending_->peer, now + kSessionLifetime};
  pending_->sessionToken = session.token;
  pending_->state = PairingState::approved;
  phone_ = std::move(session);
  return true;
}

void PhonePairing::attempt(const net::Request& request, net::Response& response, const std::string& submitted,
                           const std::string& deviceName) {
  const SystemTime now = clock_.now();
  if (phone_) return fail(response, 409, "电脑已有连接，请先在电脑端断开");
  if (validCode().empty()) return fail(response, 429, "配对码已失效，请在电脑端刷新");
  // Every request past this point uses up one of the five attempts, whatever it carries, so
  // that guessing is bounded even by requests that fail later checks.
  ++attempts_;
  if (!equal(submitted, code_)) return fail(response, 403, "配对码错误");
  if (pending_ && now < pending_->expires) return fail(response, 409, "有待确认的配对，请在电脑端处理");
  std::string name = trimSpace(deviceName);
  if (name.empty() || name.size() > kMaxDeviceName) return fail(response, 400, "设备名称为 1–80 字节");
  pending_ = Pairing{token(), std::move(name), peerHost(request.peerAddress), PairingState::waiting,
                     now + kPairingLifetime, {}};
  code_.clear();  // single use; its expiry and attempts stay as they are
  setCookie(response, kPendingCookie, pending_->ticket, true, kPendingCookieMaxAge);
  reply(response, Json{{"state", std::string(nameOf(PairingState::waiting))}});
}

void PhonePairing::status(const net::Request& request, net::Response& response) {
  const SystemTime now = clock_.now();
  // The ticket alone is not enough: the poll must come from the address that asked, so that a
  // ticket seen elsewhere on the network cannot collect the session.
  if (!pending_ || !equal(cookie(request, kPendingCookie), pending_->ticket) ||
      peerHost(request.peerAddress) != pending_->peer || !(now < pending_->expires)) {
    return fail(response, 401, "配对已失效，请重新获取配对码");
  }
  const PairingState state = pending_->state;
  if (state == PairingState::approved && phone_ && equal(phone_->token, pending_->sessionToken)) {
    setCookie(response, kPhoneCookie, phone_->token, true, kPhoneCookieMaxAge);
    setCookie(response, kPendingCookie, "", true, -1);
    pending_.reset();
  }
  reply(response, Json{{"state", std::string(nameOf(state))}});
}

}  // namespace zelt
