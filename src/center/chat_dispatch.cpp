// Chat steps taken from the command loop: one at a time, each on a thread of its own under a time
// limit, its outcome turned into a receipt that is on disk before the center hears of it, and
// kept until the center has acknowledged it.
//
// At most once: a receipt of intent ("the client ended during this step") is on disk before a
// step can have any effect, and the step's own receipt replaces it when the step ends. A process
// killed mid-step therefore finds a pending receipt at its next start and reports it instead of
// running the step again, which the center would otherwise still be offering.
#include <condition_variable>
#include <exception>
#include <utility>

#include "center/cloud.h"
#include "center/crash_points.h"
#include "core/text.h"
#include "system/files.h"
#include "system/state_file.h"
#include "system/thread.h"

namespace zelt {

namespace {

ChatReceipt receiptFor(const ChatDispatch& dispatch, std::string_view state, std::string_view message) {
  ChatReceipt r;
  r.conversationID = dispatch.conversationID;
  r.executionID = dispatch.executionID;
  r.receipt = dispatch.receipt;
  r.index = dispatch.index;
  r.state = std::string(state);
  r.message = std::string(message);
  return r;
}

}  // namespace

void CloudClient::acceptChat(std::optional<ChatConversation> chat, std::optional<ChatDispatch> step, bool cancel,
                             const SignIn& taken) {
  // The receipt of intent is written here: file operations under mu_ also hold the agent's lock,
  // so that a server thread reading the console state never waits on the disk.
  auto agentLock = agent_.lock();
  std::lock_guard<std::mutex> lock(mu_);
  if (!current(taken)) return;
  chatView_ = std::move(chat);
  if (cancel && !chatActive_.empty() && chatCancel_) chatCancel_();
  // While the console changes the execution settings the dispatch is left for a later poll.
  if (!step || closing_ || settingsChange_ || !chatActive_.empty() || chatPending_) return;
  // Without a receipt id the step could not be told from "nothing running" and no receipt could
  // name it: it is not taken.
  if (step->receipt.empty()) return;

  if (Error e = saveChatReceipt(taken.config.deviceID, receiptFor(*step, "failed", kChatInterrupted))) {
    // Not run: the center hears why from memory.
    chatPending_ = receiptFor(*step, "failed", kChatIntentUnsaved);
    return;
  }
  crash::at("intent-saved");

  auto stop = std::make_shared<std::stop_source>();
  Context context(stop->get_token(), options_.clock->steadyNow() + options_.chatLimit, *options_.clock);
  chatActive_ = step->receipt;
  chatCancel_ = [stop] { stop->request_stop(); };
  chatWorkers_.add();
  startThread([this, context, stop, taken, dispatch = std::move(*step)]() mutable {
    runStep(std::move(context), std::move(stop), std::move(taken), std::move(dispatch));
  }).detach();
}

void CloudClient::runStep(Context context, std::shared_ptr<std::stop_source> stop, SignIn taken,
                          ChatDispatch dispatch) {
  ChatReceipt receipt = executeChatSafely(context, taken, dispatch);
  setChatProgress(taken.generation, receipt.state, receipt.message, 0);
  crash::at("action-ended");
  bool saved = false;
  {
    auto agentLock = agent_.lock();
    std::lock_guard<std::mutex> lock(mu_);
    chatActive_.clear();
    chatCancel_ = nullptr;
    // A step of a sign-in that is gone leaves nothing behind: its receipt would name a device
    // that no longer speaks for this computer.
    if (current(taken)) {
      if (saveChatReceipt(taken.config.deviceID, receipt)) {
        receipt.state = "failed";
        receipt.message = std::string(kChatReceiptUnsaved);
        receipt.planID.clear();
      } else {
        saved = true;
      }
      chatPending_ = std::move(receipt);
    }
  }
  if (saved) crash::at("receipt-saved");
  stop->request_stop();
  chatWorkers_.done();
}

ChatReceipt CloudClient::executeChatSafely(const Context& context, const SignIn& taken, const ChatDispatch& dispatch) {
  try {
    return executeChatStep(context, taken, dispatch);
  } catch (...) {
    return receiptFor(dispatch, "failed", kChatCrashed);
  }
}

Error CloudClient::chatAuthorized(const Context& context, const SignIn& taken) {
  if (context.done()) return Error(std::string(kChatCancelledMidway));
  std::lock_guard<std::mutex> lock(mu_);
  if (!current(taken) || chatStopped_) return Error(std::string(kChatAuthChanged));
  return Error();
}

Error CloudClient::executionAuthorized(const Context& context, const SignIn& taken) {
  if (Error e = chatAuthorized(context, taken)) return e;
  if (!agent_.desktop || !agent_.desktop->enabled()) return Error(std::string(kExecutionStopped));
  return Error();
}

Result<Json> CloudClient::chatCommand(const Context& context, const SignIn& taken, const Json& command) {
  if (context.done()) return Error(std::string(kChatCancelledMidway));
  auto agentLock = agent_.lock();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!current(taken)) return Error(std::string(kSignInChanged));
  }
  if (!agent_.desktop) return Error(std::string(kDesktopControlOff));
  return agent_.desktop->executeContext(context, encodeJson(command), "cloud:" + taken.config.deviceID);
}

void CloudClient::setChatProgress(std::uint64_t generation, std::string phase, std::string message,
                                  std::int64_t round) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_ || chatStopped_) return;
  progress_ = ChatProgress{std::move(phase), std::move(message), round, unixMillis(options_.clock->now())};
}

// ---- The receipt file ----

Error CloudClient::saveChatReceipt(const std::string& deviceID, const ChatReceipt& receipt) {
  const SavedChatReceipt saved{deviceID, receipt};
  return writeFileAtomic(chatPath(), encodeJson(toJson(saved)), ".chat-receipt-");
}

Error CloudClient::loadChatReceipt() {
  Result<std::optional<std::string>> text = readStateFile(chatPath(), kChatReceiptFileLimit, kChatReceiptDamaged);
  if (!text) return text.error();
  if (!*text) return Error();
  SavedChatReceipt saved;
  if (decodeJson(**text, saved, kChatReceiptFileLimit)) return Error(std::string(kChatReceiptDamaged));
  std::lock_guard<std::mutex> lock(mu_);
  // A receipt of another sign-in is ignored; the next receipt written replaces the file.
  if (!saved.deviceID.empty() && saved.deviceID == config_.deviceID) chatPending_ = std::move(saved.result);
  return Error();
}

}  // namespace zelt
