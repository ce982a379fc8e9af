// Pairing of one phone by a six-digit code and the console's approval, and the phone session.
//
// The state is the agent's PhonePairing part: read and changed with the agent's mu held. A code
// lives 120 s and allows five attempts; a code that was used once is gone. A pending pairing
// waits 120 s for the console's decision: waiting -> approved | denied. Approval makes the phone
// session (8 hours) at once, but only the phone's status poll, from the address that asked,
// hands its cookie over. A revoke (console, quit, workspace change, teardown) ends the session,
// cancels the phone's file tasks and drops the pairing and the code.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/names.h"
#include "core/timefmt.h"
#include "front/agent.h"
#include "net/http_types.h"

namespace zelt {

class FileTasks;

inline constexpr std::string_view kPendingCookie = "zelt_pair_pending";
inline constexpr std::string_view kPhoneCookie = "zelt_phone";
inline constexpr int kPendingCookieMaxAge = 120;
inline constexpr int kPhoneCookieMaxAge = 28800;

inline constexpr std::chrono::seconds kCodeLifetime{120};
inline constexpr std::chrono::seconds kPairingLifetime{120};
inline constexpr std::chrono::hours kSessionLifetime{8};
inline constexpr int kMaxPairAttempts = 5;

enum class PairingState { waiting, approved, denied };

template <>
struct EnumNames<PairingState> {
  static constexpr std::array table{
      std::pair{PairingState::waiting, std::string_view("waiting")},
      std::pair{PairingState::approved, std::string_view("approved")},
      std::pair{PairingState::denied, std::string_view("denied")},
  };
};

// A pairing waiting for the user's decision on the computer.
struct Pairing {
  std::string ticket;  // also the value of the "zelt_pair_pending" cookie
  std::string name;
  std::string peer;
  PairingState state = PairingState::waiting;
  SystemTime expires{};
  // The session made by approval; it belongs to nobody until the phone's status poll claims it.
  std::string sessionToken;
};

// The paired phone.
struct PhoneSession {
  std::string token;  // also the "zelt_phone" cookie and the owner of the phone's file tasks
  std::string name;
  std::string peer;   // every request of the session must come from this host
  SystemTime expires{};
};

// Six decimal digits with leading zeros, uniformly drawn from the cryptographic random source.
std::string newPairingCode();

class PhonePairing final : public AgentPart {
public:
  // Makes the first code. The phone's file tasks are cancelled through `tasks` when its session
  // ends (null: no file tasks).
  PhonePairing(const Clock& clock, FileTasks* tasks);

  const std::string& code() const noexcept { return code_; }
  SystemTime codeExpires() const noexcept { return codeExpires_; }
  int attempts() const noexcept { return attempts_; }
  // The code the console may show: set, before its expiry and below 5 attempts; else empty.
  std::string validCode() const;
  const std::optional<Pairing>& pending() const noexcept { return pending_; }
  const std::optional<PhoneSession>& phone() const noexcept { return phone_; }

  // New six-digit code valid for 120 s, attempts reset, any pending pairing dropped.
  void refreshCode();
  // Approves (allow) or denies the pending pairing; false when no pairing is waiting.
  bool decide(bool allow);
  // The checks and effects of "/api/pair" after its body was read, and of "/api/pair/status";
  // each writes its reply or failure.
  void attempt(const net::Request& request, net::Response& response, const std::string& code,
               const std::string& name);
  void status(const net::Request& request, net::Response& response);

  // A phone session past its 8 hours is revoked; an approved pairing whose phone never came for
  // its session within the pairing's lifetime is dropped together with that unclaimed session.
  void expireStale() override;
  // Ends the phone session (cancelling its file tasks), drops the pending pairing and the code.
  void revoke() override;
  // A new code for the new folder.
  void workspaceChanged() override;

private:
  const Clock& clock_;
  FileTasks* tasks_;
  std::string code_;
  SystemTime codeExpires_ = kZeroTime;
  int attempts_ = 0;
  std::optional<Pairing> pending_;
  std::optional<PhoneSession> phone_;
};

// The agent's pairing; registerPhone (phone/area.h) must have added it.
PhonePairing& phonePairing(Agent& agent);

}  // namespace zelt
