// The center's plain commands: file tasks of the workspace, their results, the status, desktop
// commands (carried out by the desktop control), and the device's artifacts (the list, and a
// file in chunks).
#include <optional>
#include <utility>

#include "center/cloud.h"
#include "core/text.h"
#include "core/token.h"
#include "workspace/artifacts.h"
#include "workspace/tasks.h"
#include "zelt/build_info.h"

namespace zelt {

namespace {

constexpr std::size_t kStatusFilesShown = 8;

const std::string kUnsupported = "不支持的电脑操作";

// The "data" of "artifact_result".
struct ChunkRequest {
  std::optional<std::int64_t> offset;  // required: {} is not a request for the start
  static constexpr auto jsonFields = std::make_tuple(jsonField("offset", &ChunkRequest::offset));
};

// "data" is raw JSON: an object, the one form in which a command or a chunk request can come.
template <class T>
bool decodeData(const Json& data, T& target) {
  return data.is_object() && !fromJson(data, target, UnknownKeys::refuse);
}

Result<Json> taskResult(Agent& agent, const CloudCommand& command, const std::string& owner) {
  TaskResultFile file = readTaskResult(agent, command.id, owner, kCommandResultLimit);
  switch (file.status) {
    case TaskResultStatus::ok:
      break;
    case TaskResultStatus::unavailable:
      return Error("结果不可用");
    case TaskResultStatus::missing:
      return Error("结果文件已移动或删除");
    case TaskResultStatus::invalid:
      return Error("结果文件过大或无效");
    case TaskResultStatus::unreadable:
      return Error("无法读取结果");
  }
  // The file may have grown between the look at its size and the read.
  if (file.bytes.size() > kCommandResultLimit) return Error("无法读取结果");
  return Json{{"filename", std::string(kInventoryName)}, {"base64", base64Encode(file.bytes)}};
}

}  // namespace

std::optional<CloudResult> CloudClient::execute(const CloudCommand& command, const SignIn& taken) {
  auto agentLock = agent_.lock();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!current(taken)) return std::nullopt;
  }
  // Another device's command (or one naming none) is neither carried out nor answered.
  if (!equal(command.deviceID, taken.config.deviceID)) return std::nullopt;

  Result<Json> outcome = carryOut(command, "cloud:" + taken.config.deviceID);
  CloudResult result;
  result.requestID = command.requestID;
  if (outcome) {
    result.status = 200;
    result.result = std::move(*outcome);
  } else {
    result.status = 400;
    result.result = Json{{"error", outcome.error().message()}};
  }
  return result;
}

Result<Json> CloudClient::carryOut(const CloudCommand& command, const std::string& owner) {
  const std::string& action = command.action;
  if (action == "plan") {
    Result<std::shared_ptr<FileTask>> task = planFor(agent_, command.command, owner);
    if (!task) return task.error();
    return toJson(**task);
  }
  if (action == "start") {
    if (Error e = startFor(agent_, findTask(agent_, command.id), owner)) return e;
    return Json{{"ok", true}};
  }
  if (action == "cancel") {
    if (Error e = cancelTask(agent_, command.id, owner)) return e;
    return Json{{"ok", true}};
  }
  if (action == "result") return taskResult(agent_, command, owner);
  if (action == "status") {
    Json status = Json::object();
    status["workspace"] = agent_.workspace();
    status["tasks"] = tasksOf(agent_, owner, kStatusFilesShown);
    status["version"] = trimSpace(build::kVersion);
    status["desktop"] = agent_.desktop ? agent_.desktop->state() : Json(nullptr);
    return status;
  }
  if (action == "control") {
    // The bytes of "data" are the command; without data there are none, which is malformed.
    const std::string bytes = command.data.is_null() ? std::string() : encodeJson(command.data);
    if (!agent_.desktop) return Error("请先在电脑端开启桌面控制");
    return agent_.desktop->executeContext(Context(), bytes, owner);
  }
  if (action == "artifacts") return artifactList(listArtifacts(agent_.root(), owner));
  if (action == "artifact_result") {
    ChunkRequest chunk;
    if (!decodeData(command.data, chunk) || !chunk.offset) return Error("下载参数无效");
    return artifactChunk(agent_.root(), command.id, owner, *chunk.offset);
  }
  return Error(kUnsupported);
}

}  // namespace zelt
