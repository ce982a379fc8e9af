#include "workspace/artifacts.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <utility>

#include "core/text.h"
#include "front/agent.h"
#include "front/reply.h"
#include "spec.h"

namespace zelt {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kContentTypes = {{
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"pdf", "application/pdf"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"image", "image/png"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
}};

constexpr std::array<std::string_view, 9> kRecordKeys = {"id",    "filename", "kind",   "path",     "size",
                                                          "created", "owner", "sha256", "spec_hash"};

bool isHexDigit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The workspace handle's own form of the file's path ("/" on every system).
std::string fileRel(std::string_view id, std::string_view filename) {
  std::string rel = artifactFolder(id);
  rel.push_back('/');
  rel.append(filename);
  return rel;
}

// Characters that RFC 5987 lets stand for themselves in an extended parameter value.
bool attrChar(unsigned char c) noexcept {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool validArtifactID(std::string_view id) noexcept {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), isHexDigit);
}

std::string artifactFolder(std::string_view id) {
  std::string folder(kArtifactFolderPrefix);
  folder.append(id);
  return folder;
}

std::string artifactRecordPath(std::string_view id, std::string_view filename) {
  std::string path = artifactFolder(id);
  path.push_back(static_cast<char>(std::filesystem::path::preferred_separator));
  path.append(filename);
  return path;
}

std::string_view artifactContentType(std::string_view kind) noexcept {
  for (const auto& [name, type] : kContentTypes) {
    if (name == kind) return type;
  }
  return {};
}

std::string encodeArtifactRecord(const ArtifactRecord& record) { return encodeJson(record); }

Result<ArtifactRecord> decodeArtifactRecord(std::string_view bytes) {
  const Error invalid{std::string(kArtifactRecordInvalid)};
  if (bytes.size() > kArtifactRecordLimit) return invalid;
  Result<Json> doc = parseJson(bytes, kArtifactRecordLimit);
  if (!doc || !doc->is_object() || doc->size() != kRecordKeys.size()) return invalid;
  // Every member present and none null: the reader leaves a member unchanged for null, which
  // would let a record without an owner pass as one that matches every owner.
  for (std::string_view key : kRecordKeys) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return invalid;
  }
  ArtifactRecord record;
  if (fromJson(*doc, record, UnknownKeys::refuse)) return invalid;
  return record;
}

Error checkArtifactRecord(const ArtifactRecord& record, std::string_view id, std::string_view owner) {
  const Error unavailable{std::string(kArtifactUnavailable)};
  // The record must name the folder it was found in, in the same letter case: a copy of another
  // artifact's record does not make a second artifact.
  if (record.ID != id) return unavailable;
  if (!owner.empty() && record.Owner != owner) return unavailable;
  if (record.Size < 1 || record.Size > kArtifactMaxSize) return unavailable;
  // The name goes into a reply header and a download's name: the document rules of its kind (no
  // path, no quote, "<" or line break, no device name, the kind's extension), and no control
  // character at all.
  if (office::CheckFileName(record.Kind, record.Filename)) return unavailable;
  for (char c : record.Filename) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return unavailable;
  }
  // The path is never taken from the record: it must be the one this program writes here, so
  // the other separator, a "..", or another folder all make the record unusable.
  if (record.Path != artifactRecordPath(id, record.Filename)) return unavailable;
  return Error();
}

Result<ArtifactRecord> readArtifact(const WorkspaceRoot& root, std::string_view id, std::string_view owner) {
  if (!validArtifactID(id)) return Error(std::string(kArtifactBadID));
  FileResult<File> file = root.openRead(artifactFolder(id) + "/" + std::string(kArtifactRecordName));
  if (!file) return Error(file.error().message());
  FileResult<std::string> bytes = file->readUpTo(kArtifactRecordLimit + 1);
  if (!bytes) return Error(std::string(kArtifactRecordInvalid));
  Result<ArtifactRecord> record = decodeArtifactRecord(*bytes);
  if (!record) return record.error();
  if (Error e = checkArtifactRecord(*record, id, owner)) return e;
  FileResult<FileInfo> info = root.stat(fileRel(id, record->Filename));
  if (!info || info->type != FileType::regular || info->size != static_cast<std::uint64_t>(record->Size)) {
    return Error(std::string(kArtifactChanged));
  }
  return record;
}

std::vector<ArtifactRecord> listArtifacts(const WorkspaceRoot& root, std::string_view owner) {
  std::vector<ArtifactRecord> found;
  FileResult<std::vector<DirEntry>> entries = root.list(".", kArtifactListEntries, WorkspaceRoot::ListDetail::type);
  if (!entries) return found;
  for (const DirEntry& entry : *entries) {
    if (entry.info.type != FileType::directory || !entry.name.starts_with(kArtifactFolderPrefix)) continue;
    const std::string_view id = std::string_view(entry.name).substr(kArtifactFolderPrefix.size());
    // Only a folder named by a valid id can hold an artifact; the others are not opened at all.
    if (!validArtifactID(id)) continue;
    Result<ArtifactRecord> record = readArtifact(root, id, owner);
    if (record) found.push_back(std::move(*record));
  }
  std::sort(found.begin(), found.end(),
            [](const ArtifactRecord& a, const ArtifactRecord& b) { return a.Created > b.Created; });
  if (found.size() > kArtifactListLimit) found.resize(kArtifactListLimit);
  return found;
}

Result<Json> artifactChunk(const WorkspaceRoot& root, std::string_view id, std::string_view owner,
                           std::int64_t offset) {
  Result<ArtifactRecord> record = readArtifact(root, id, owner);
  if (!record) return record.error();
  if (offset < 0 || offset >= record->Size) return Error(std::string(kArtifactBadOffset));
  FileResult<File> file = root.openRead(fileRel(id, record->Filename));
  if (!file) return Error(file.error().message());
  // Looked at on the opened handle: a file swapped in after readArtifact looked is not sent.
  FileResult<FileInfo> info = file->stat();
  if (!info) return Error(info.error().message());
  if (info->size != static_cast<std::uint64_t>(record->Size)) return Error(std::string(kArtifactChanged));
  if (FileError e = file->seek(static_cast<std::uint64_t>(offset))) return Error(e.message());
  FileResult<std::string> bytes = file->readUpTo(kArtifactChunkBytes);
  if (!bytes) return Error(bytes.error().message());
  Json chunk = Json::object();
  chunk["base64"] = base64Encode(*bytes);
  chunk["filename"] = record->Filename;
  chunk["mime"] = std::string(artifactContentType(record->Kind));
  chunk["next"] = offset + static_cast<std::int64_t>(bytes->size());
  chunk["offset"] = offset;
  chunk["sha256"] = record->SHA256;
  chunk["size"] = record->Size;
  return chunk;
}

Json artifactList(const std::vector<ArtifactRecord>& records) {
  Json list = Json::array();
  for (const ArtifactRecord& record : records) list.push_back(toJson(record));
  return Json{{"artifacts", std::move(list)}};
}

std::string artifactDisposition(std::string_view filename) {
  const bool plain = std::all_of(filename.begin(), filename.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f && c != '"' && c != '\\';
  });
  if (plain) return "attachment; filename=\"" + std::string(filename) + "\"";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "attachment; filename*=UTF-8''";
  for (char c : filename) {
    const auto b = static_cast<unsigned char>(c);
    if (attrChar(b)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

namespace {

class ArtifactRoutes final : public ArtifactService {
public:
  explicit ArtifactRoutes(Agent& agent) : agent_(agent) {}

  void localAPI(const net::Request& request, net::Response& response) override {
    if (request.method != "GET") return fail(response, 405, kArtifactNeedsGet);
    if (request.path == "/api/local/artifacts") {
      std::vector<ArtifactRecord> records;
      {
        auto lock = agent_.lock();
        records = listArtifacts(agent_.root(), "");
      }
      return reply(response, artifactList(records));
    }
    download(request.query("id"), response);
  }

private:
  void download(const std::string& id, net::Response& response) {
    ArtifactRecord record;
    std::string bytes;
    {
      // mu covers the checks and the read; the body is sent after the handler returns.
      auto lock = agent_.lock();
      Result<ArtifactRecord> found = readArtifact(agent_.root(), id, "");
      if (!found) return fail(response, 404, kArtifactUnavailable);
      record = std::move(*found);
      FileResult<File> file = agent_.root().openRead(fileRel(id, record.Filename));
      if (!file) return fail(response, 404, kArtifactFileUnavailable);
      FileResult<std::string> read = file->readUpTo(static_cast<std::size_t>(kArtifactMaxSize));
      // A file swapped in after readArtifact looked would be read whole with another size.
      if (!read || read->size() != static_cast<std::size_t>(record.Size)) {
        return fail(response, 404, kArtifactFileUnavailable);
      }
      bytes = std::move(*read);
    }
    response.status = 200;
    response.headers.set("Content-Type", std::string(artifactContentType(record.Kind)));
    response.headers.set("Content-Disposition", artifactDisposition(record.Filename));
    response.headers.set("Cache-Control", "no-store");
    response.body = std::move(bytes);
  }

  Agent& agent_;
};

}  // namespace

std::unique_ptr<ArtifactService> newArtifactService(Agent& agent) { return std::make_unique<ArtifactRoutes>(agent); }

}  // namespace zelt
