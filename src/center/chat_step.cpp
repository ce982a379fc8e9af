// One chat step: the frame every action shares (stopped by the user, progress, outcome, the
// cancelled wording, the message's length) and the choice of its action: "files", a workspace
// file task (here); "open_app", "type_text", "key" and "install" (chat_actions.cpp); "visual",
// the vision loop (chat_visual.cpp); "create_file", a document or picture stored as an artifact
// (chat_artifact.cpp). A "visual" step with a recipient answers "微信发送必须使用已核对的专用流程".
#include <chrono>
#include <mutex>

#include "center/cloud.h"
#include "center/crash_points.h"
#include "core/text.h"
#include "workspace/tasks.h"

namespace zelt {

namespace {

constexpr std::size_t kFilesNamed = 8;

}  // namespace

std::string chatReceiptMessage(std::string message) {
  if (message.size() <= kChatMessageLimit) return message;
  return truncateUtf8(message, kChatMessageCut) + "…";
}

ChatReceipt CloudClient::executeChatStep(const Context& context, const SignIn& taken, const ChatDispatch& dispatch) {
  ChatReceipt receipt;
  receipt.conversationID = dispatch.conversationID;
  receipt.executionID = dispatch.executionID;
  receipt.receipt = dispatch.receipt;
  receipt.index = dispatch.index;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chatStopped_) {
      receipt.state = "cancelled";
      receipt.message = std::string(kChatStoppedByUser);
      return receipt;
    }
  }
  const ChatStep& step = dispatch.step;
  setChatProgress(taken.generation, "executing", "正在执行电脑任务：" + step.action, 0);

  if (options_.beforeChatAction) options_.beforeChatAction(context, dispatch);
  Result<std::string> outcome = Error(std::string(kChatActionUnsupported));
  bool needsConfirmation = false;
  if (step.action == "files") {
    outcome = runFileTask(context, taken, step);
  } else if (step.action == "open_app") {
    Result<std::string> opened = openApp(context, taken, step.target);
    outcome = opened ? Result<std::string>("已确认“" + *opened + "”窗口已打开并位于前台") : opened;
  } else if (step.action == "type_text" || step.action == "key") {
    outcome = typeOrPress(context, taken, step);
  } else if (step.action == "install") {
    outcome = runInstall(context, taken, step, receipt.planID, needsConfirmation);
  } else if (step.action == "visual") {
    outcome = executeVisual(context, taken, dispatch);
  } else if (step.action == "create_file") {
    outcome = executeArtifact(context, taken, dispatch);
  }

  if (outcome) {
    receipt.state = needsConfirmation ? "confirmation_required" : "done";
    receipt.message = std::move(*outcome);
  } else if (context.done()) {
    receipt.state = "cancelled";
    receipt.message = std::string(kChatCancelledMidway);
  } else {
    receipt.state = "failed";
    receipt.message = outcome.error().message();
  }
  receipt.message = chatReceiptMessage(std::move(receipt.message));
  return receipt;
}

Result<std::string> CloudClient::runFileTask(const Context& context, const SignIn& taken, const ChatStep& step) {
  const std::string owner = "cloud:" + taken.config.deviceID;
  // A step whose context has already ended starts no task.
  if (context.done()) return Error(std::string(kChatCancelledMidway));
  std::shared_ptr<FileTask> task;
  {
    auto agentLock = agent_.lock();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!current(taken)) return Error(std::string(kSignInChanged));
    }
    Result<std::shared_ptr<FileTask>> planned = planFor(agent_, step.command, owner);
    if (!planned) return planned.error();
    task = std::move(*planned);
    if (Error e = startFor(agent_, task, owner)) return e;
  }
  crash::at("task-started");

  for (;;) {
    if (!chatPause(context, options_.chatTaskPoll)) {
      auto agentLock = agent_.lock();
      if (task->cancel) task->cancel();
      return Error(std::string(kChatCancelledMidway));
    }
    auto agentLock = agent_.lock();
    switch (task->state) {
      case TaskState::done: {
        std::string message = step.command + "：" + task->message;
        if (!task->result.empty()) message += "；报告已保存在工作目录";
        if (!task->files.empty()) {
          message += "\n";
          for (std::size_t i = 0; i < task->files.size() && i < kFilesNamed; ++i) {
            if (i > 0) message += "、";
            message += task->files[i].name;
          }
        }
        return message;
      }
      case TaskState::failed:
      case TaskState::cancelled:
        return Error(task->message);
      default:
        break;
    }
  }
}

}  // namespace zelt
