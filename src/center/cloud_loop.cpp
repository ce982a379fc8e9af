// The command loop: one thread that keeps asking the center for work while a sign-in is in force,
// posts the pending chat receipt and the waiting command result, carries out commands and keeps
// the connection status the console shows.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "center/cloud.h"
#include "center/crash_points.h"
#include "system/files.h"
#include "system/thread.h"

namespace zelt {

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 250ms;
constexpr auto kRoundInterval = 2s;

bool sameReceipt(const ChatReceipt& a, const ChatReceipt& b) { return encodeJson(toJson(a)) == encodeJson(toJson(b)); }

// A status with which the center has taken or refused a post for good.
bool settled(int status) { return status == 200 || (status >= 400 && status <= 499 && status != 401 && status != 429); }

}  // namespace

SteadyTime nextLoopTick(SteadyTime lastTick, SteadyTime now, SteadyTime nextRound, bool everyTick) {
  // A round that outlasted its tick is followed by the next one at once; the ticks it overran
  // are not made up.
  SteadyTime next = std::max(lastTick + kTick, now);
  if (everyTick || next >= nextRound) return next;
  const auto ticks = (nextRound - next + kTick - SteadyTime::duration(1)) / kTick;
  return next + ticks * kTick;
}

void CloudClient::start() {
  std::call_once(startOnce_, [this] {
    auto done = std::make_shared<OneShot>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = done;
      std::stop_source stop;
      cancel_ = [stop]() mutable { stop.request_stop(); };
      loop_ = startJThread([this, done, token = stop.get_token()] {
        loop(token);
        done->fire();
      });
    }
  });
}

void CloudClient::loop(std::stop_token stop) {
  const Context context(stop);
  LoopState state;
  state.nextRound = options_.clock->steadyNow();
  // The first round comes at the first tick, like every later one.
  if (options_.loopTick) {
    while (options_.loopTick(stop)) round(context, state);
    return;
  }
  SteadyTime lastTick = std::chrono::steady_clock::now();
  while (realTick(stop, state, lastTick)) round(context, state);
}

bool CloudClient::realTick(const std::stop_token& stop, const LoopState& state, SteadyTime& lastTick) {
  // Asked before the wake lock is taken: the desktop's listener is called under its own lock.
  const bool everyTick = state.waiting.has_value() || fastPoll();
  // The ticks are on this computer's monotonic clock; the next round is on the client's clock
  // (a test's may stand still), so it is taken over as the time left until it.
  const SteadyTime now = std::chrono::steady_clock::now();
  const SteadyTime nextRound = now + (state.nextRound - options_.clock->steadyNow());
  SteadyTime at = nextLoopTick(lastTick, now, nextRound, everyTick);
  std::unique_lock<std::mutex> lock(wakeMu_);
  if (!wakeCv_.wait_until(lock, stop, at, [this] { return wakeRequested_; })) {
    lastTick = at;
    return !stop.stop_requested();
  }
  // Woken by activity: the tick it falls in comes as the loop would have made it.
  wakeRequested_ = false;
  lock.unlock();
  at = nextLoopTick(lastTick, std::chrono::steady_clock::now(), nextRound, true);
  lock.lock();
  wakeCv_.wait_until(lock, stop, at, [] { return false; });
  lastTick = at;
  return !stop.stop_requested();
}

void CloudClient::wakeLoop() {
  {
    std::lock_guard<std::mutex> lock(wakeMu_);
    wakeRequested_ = true;
  }
  wakeCv_.notify_all();
}

bool CloudClient::fastPoll() {
  return agent_.desktop && agent_.desktop->fastPoll();
}

void CloudClient::round(const Context& context, LoopState& state) {
  const SteadyTime now = options_.clock->steadyNow();
  if (!state.waiting && !fastPoll() && now < state.nextRound) return;
  // The next regular round is the one at the eighth tick from this one. A real ticker wakes the
  // loop a little after each tick, by a different amount each time; judged to the exact time, a
  // round whose tick woke later than the one 2 s on would wait a tick more (a poll every 2.25 s
  // about every other round). Half a tick of slack absorbs any such delay.
  state.nextRound = now + kRoundInterval - kTick / 2;

  SignIn taken;
  std::optional<ChatReceipt> pending;
  std::string active;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken = SignIn{config_, generation_};
    pending = chatPending_;
    active = chatActive_;
  }
  const std::string& token = taken.config.token;
  if (token.empty()) {
    state.waiting.reset();
    return;
  }

  if (pending) {
    const CallOutcome posted = call(context, "result", token, Json{{"chat", toJson(*pending)}});
    if (posted.status == 401) {
      signOutIfCurrent(taken, std::string(kCloudSignInExpired));
      return;
    }
    if (!settled(posted.status)) return;  // posted again next round
    crash::at("receipt-acknowledged");
    // The file goes under mu_, so that a receipt written meanwhile is never the one removed. The
    // servers' I/O threads read the console state (and so take mu_) only while the agent's lock
    // is free: holding it keeps them from waiting on this file operation.
    auto agentLock = agent_.lock();
    std::lock_guard<std::mutex> lock(mu_);
    if (chatPending_ && sameReceipt(*chatPending_, *pending) && generation_ == taken.generation) {
      chatPending_.reset();
      (void)removeFile(chatPath());
      crash::at("receipt-deleted");
    }
  }

  CallOutcome outcome;
  if (state.waiting && state.waitingToken == token) {
    outcome = call(context, "result", token, toJson(*state.waiting));
    // Acknowledged, or refused for good: a result the center will never take must not hold the
    // loop at four posts a second for the rest of the sign-in.
    if (settled(outcome.status)) state.waiting.reset();
  } else {
    // A result made under another token belongs to a sign-in that is gone.
    state.waiting.reset();
    CloudPollReply reply;
    const CloudPollBody body{true, true, !active.empty(), active};
    outcome = call(context, "poll", token, toJson(body), reply);
    if (!outcome.error) {
      crash::at("poll-received");
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (generation_ == taken.generation && reply.deviceName) deviceName_ = *reply.deviceName;
      }
      acceptChat(std::move(reply.chat), std::move(reply.step), reply.cancel, taken);
      if (reply.request) {
        if (std::optional<CloudResult> result = execute(*reply.request, taken)) {
          state.waiting = std::move(result);
          state.waitingToken = token;
        }
      }
    }
  }

  auto agentLock = agent_.lock();
  bool signOut = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (current(taken)) {
      online_ = !outcome.error;
      message_ = outcome.error ? outcome.error.message() : std::string(kCloudOnline);
      signOut = outcome.status == 401;
    }
  }
  if (signOut) (void)disconnect(std::string(kCloudSignInExpired));
}

void CloudClient::signOutIfCurrent(const SignIn& taken, const std::string& reason) {
  auto agentLock = agent_.lock();
  bool stillCurrent = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stillCurrent = current(taken);
  }
  // The agent's lock is held from the check to the sign-out, and every sign-in and sign-out takes
  // it: the sign-in checked is the one signed out.
  if (stillCurrent) (void)disconnect(reason);
}

}  // namespace zelt
