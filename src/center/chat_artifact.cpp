// The "create_file" action of a chat step: the document (or the image model's picture) made and
// stored as an artifact in the workspace, at most once per receipt.
//
// A step may be delivered again (the center did not get the receipt, the client was restarted),
// so the receipt is the artifact's id and its folder is created exclusively: a second delivery
// finds the record and answers with it, a different spec under the same receipt is refused, and
// a folder left without a record (a crash between the file and the record) blocks the receipt
// rather than being written into. Generation, which may wait on the center for a long time, runs
// without the agent's lock; the write holds it from the last authorisation check to the end, so
// a stop or a sign-out during generation prevents the write and the store is never seen half
// done. Every failure after the folder exists removes what this step created.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "center/cloud.h"
#include "center/crash_points.h"
#include "core/text.h"
#include "core/token.h"
#include "generate.h"
#include "spec.h"
#include "workspace/artifacts.h"
#include "workspace/picture.h"

namespace zelt {

namespace {

constexpr std::string_view kNoArtifact = "缺少作品内容";
constexpr std::string_view kBadReceipt = "作品回执无效";
constexpr std::string_view kSavedAlready = "作品已保存：";
constexpr std::string_view kReceiptMismatch = "作品回执内容不一致";
constexpr std::string_view kImageTooLarge = "图片超过8MiB";
constexpr std::string_view kImageNotPNG = "图片模型未返回有效PNG";
constexpr std::string_view kImageBroken = "图片内容损坏，未保存作品";
constexpr std::string_view kFolderTaken = "作品目录已存在或无法创建；请核对，未覆盖已有文件";

// The reply of the image path.
struct ImageReply {
  std::string base64;
  static constexpr auto jsonFields = std::make_tuple(jsonField("base64", &ImageReply::base64));
};

std::string joinWorkspace(const std::string& workspace, std::string_view relative) {
  std::string joined = workspace;
  joined.push_back(static_cast<char>(std::filesystem::path::preferred_separator));
  joined.append(relative);
  return joined;
}

// What the step created in the workspace, removed again unless the step succeeds. Each entry
// goes only while it is still the very one created (by identity), so a file someone else put in
// the folder meanwhile stays, and with it the folder.
class ArtifactCleanup {
public:
  ArtifactCleanup(const WorkspaceRoot& root, std::string folder) : root_(root), folder_(std::move(folder)) {}
  ArtifactCleanup(const ArtifactCleanup&) = delete;
  ArtifactCleanup& operator=(const ArtifactCleanup&) = delete;
  ~ArtifactCleanup() {
    if (kept_) return;
    for (const auto& [name, id] : files_) (void)root_.removeIfSame(folder_ + "/" + name, id);
    // The folder's own handle goes first: Windows keeps an open folder until its last handle.
    if (handle_ != nullptr) handle_->close();
    if (folderID_) (void)root_.removeIfSame(folder_, *folderID_);
  }
  // The folder made, and its open handle (closed before the folder is removed).
  void folder(const FileId& id, WorkspaceRoot& handle) {
    folderID_ = id;
    handle_ = &handle;
  }
  void file(std::string name, const FileId& id) { files_.emplace_back(std::move(name), id); }
  void keep() { kept_ = true; }

private:
  const WorkspaceRoot& root_;
  std::string folder_;
  std::optional<FileId> folderID_;
  WorkspaceRoot* handle_ = nullptr;
  std::vector<std::pair<std::string, FileId>> files_;
  bool kept_ = false;
};

// Creates name in the folder exclusively (mode 0600), writes the bytes, flushes them to disk and
// closes the file; the first failure is returned. The file is handed to the clean-up as soon as
// it exists.
Error writeNew(const WorkspaceRoot& folder, const std::string& name, std::string_view bytes, ArtifactCleanup& cleanup) {
  FileResult<File> file = folder.createFile(name);
  if (!file) return Error(file.error().message());
  if (FileResult<FileId> id = fileIdOf(*file)) {
    cleanup.file(name, *id);
  } else {
    return Error(id.error().message());
  }
  if (FileError e = file->write(bytes)) return Error(e.message());
  if (FileError e = file->sync()) return Error(e.message());
  if (FileError e = file->close()) return Error(e.message());
  return Error();
}

}  // namespace

Result<std::string> CloudClient::makePicture(const Context& context, const SignIn& taken, const ChatDispatch& dispatch) {
  const Json body{{"conversation_id", dispatch.conversationID},
                  {"execution_id", dispatch.executionID},
                  {"receipt", dispatch.receipt},
                  {"index", dispatch.index}};
  ImageReply reply;
  const CallOutcome outcome =
      call(context, "ai", taken.config.token, Json{{"path", kCenterImagePath}, {"body", body}}, reply);
  if (outcome.error) {
    if (outcome.status == 401) signOutIfCurrent(taken, std::string(kCloudSignInExpired));
    return outcome.error;
  }
  std::optional<std::string> bytes = base64Decode(reply.base64);
  if (!bytes) return Error(std::string(kImageNotPNG));
  if (bytes->size() > static_cast<std::size_t>(kArtifactMaxSize)) return Error(std::string(kImageTooLarge));
  switch (checkPNG(*bytes)) {
    case PictureCheck::ok:
      break;
    case PictureCheck::badHeader:
      return Error(std::string(kImageNotPNG));
    case PictureCheck::broken:
      return Error(std::string(kImageBroken));
  }
  return std::move(*bytes);
}

Result<std::string> CloudClient::executeArtifact(const Context& context, const SignIn& taken,
                                                 const ChatDispatch& dispatch) {
  // 1-3: a spec, valid, and a receipt that can name a folder.
  if (dispatch.step.artifact.is_null()) return Error(std::string(kNoArtifact));
  Result<office::Spec> decoded = office::decodeSpec(encodeJson(dispatch.step.artifact));
  if (!decoded) return decoded.error();
  const office::Spec& spec = *decoded;
  if (Error e = spec.Validate()) return e;
  const std::string& id = dispatch.receipt;
  if (!validArtifactID(id)) return Error(std::string(kBadReceipt));
  // 4.
  if (Error e = chatAuthorized(context, taken)) return e;
  // 5.
  const std::string specHash = office::specHash(spec);
  const std::string owner = "cloud:" + taken.config.deviceID;

  // 6: a step delivered again finds its artifact and makes nothing.
  {
    auto agentLock = agent_.lock();
    Result<ArtifactRecord> existing = readArtifact(agent_.root(), id, owner);
    if (existing) {
      if (existing->SpecHash != specHash) return Error(std::string(kReceiptMismatch));
      return std::string(kSavedAlready) + joinWorkspace(agent_.workspace(), existing->Path);
    }
  }

  // 7, 8: the bytes, without the agent's lock.
  setChatProgress(taken.generation, "creating", "正在生成 " + spec.Filename, 0);
  Result<std::string> made = spec.Kind == "image" ? makePicture(context, taken, dispatch) : office::Generate(spec);
  if (!made) return made.error();
  const std::string& bytes = *made;
  if (options_.afterArtifactMade) options_.afterArtifactMade(context);

  // 9, 10: still allowed, then the lock to the end and once more under it.
  if (Error e = chatAuthorized(context, taken)) return e;
  auto agentLock = agent_.lock();
  if (Error e = chatAuthorized(context, taken)) return e;
  const WorkspaceRoot& root = agent_.root();

  // 11: the folder, new; nothing that is there already is written into.
  const std::string folderName = artifactFolder(id);
  FileResult<WorkspaceRoot> folder = root.createFolder(folderName);
  if (!folder) return Error(std::string(kFolderTaken));
  ArtifactCleanup cleanup(root, folderName);
  if (FileResult<FileId> folderID = folder->id()) {
    cleanup.folder(*folderID, *folder);
  } else {
    // Without its identity the folder could not be removed safely later: given up at once,
    // while nothing else can be in it.
    (void)root.remove(folderName);
    return Error(std::string(kFolderTaken));
  }

  // 12: the file.
  if (Error e = writeNew(*folder, spec.Filename, bytes, cleanup)) return e;
  crash::at("artifact-file-written");

  // 13, 14: the record, checked as a reader will check it before it is written.
  ArtifactRecord record;
  record.ID = id;
  record.Filename = spec.Filename;
  record.Kind = spec.Kind;
  record.Path = artifactRecordPath(id, spec.Filename);
  record.Size = static_cast<std::int64_t>(bytes.size());
  record.Created = unixMillis(options_.clock->now());
  record.Owner = owner;
  record.SHA256 = sha256Hex(bytes);
  record.SpecHash = specHash;
  const std::string recordText = encodeArtifactRecord(record);
  Result<ArtifactRecord> reread = decodeArtifactRecord(recordText);
  if (!reread) return reread.error();
  if (Error e = checkArtifactRecord(*reread, id, owner)) return e;
  if (Error e = writeNew(*folder, std::string(kArtifactRecordName), recordText, cleanup)) return e;
  crash::at("artifact-recorded");

  // 15.
  if (context.done()) return Error(std::string(kChatCancelledMidway));

  // 16.
  cleanup.keep();
  char text[64];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(record.Size));
  return "已生成 " + spec.Filename + "（" + text + " 字节）。保存位置：" + joinWorkspace(agent_.workspace(), record.Path) +
         "。可点击“我的作品”查看和下载。";
}

}  // namespace zelt
