// The artifact store: files that the assistant had the client make ("作品"), each in a folder of
// its own at the top of the workspace, "AI-作品-" + id, beside its record "作品信息.json".
//
// An artifact exists from the moment its record is complete: the file is written and flushed
// first, the record last, both created exclusively (mode 0600) in a folder made for them (mode
// 0700). A folder without a valid record is never listed and never read; nothing here changes
// or removes an artifact.
//
// Reading trusts nothing on disk. A record is a small file (at most 4096 bytes) that anyone who
// can write the workspace can edit or plant, and its file name ends up in reply headers and on
// the my-works page, its path decides which file is read. So a record is used only when it names
// itself (the folder's id, exactly), the owner asked for, a size within 1..8 MiB, a file name
// that passes the document file-name rules of its kind, and the path the program itself would
// have written; and the file must still be a regular file (links are not followed) of exactly
// that size.
//
// Every access goes through the agent's confining workspace handle (system/workspace_root.h).
// The callers hold the agent's mu, which orders them against the writer (the account connection's
// create_file step), so a half-written artifact is never seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "front/subsystems.h"
#include "system/workspace_root.h"

namespace zelt {

class Agent;

inline constexpr std::string_view kArtifactFolderPrefix = "AI-作品-";
inline constexpr std::string_view kArtifactRecordName = "作品信息.json";
inline constexpr std::size_t kArtifactRecordLimit = 4096;
inline constexpr std::int64_t kArtifactMaxSize = 8388608;      // 8 MiB
inline constexpr std::size_t kArtifactListEntries = 5001;      // workspace entries looked at
inline constexpr std::size_t kArtifactListLimit = 100;         // artifacts listed
inline constexpr std::size_t kArtifactChunkBytes = 393216;     // 384 KiB per chunk

inline constexpr std::string_view kArtifactBadID = "作品编号无效";
inline constexpr std::string_view kArtifactRecordInvalid = "作品记录无效";
inline constexpr std::string_view kArtifactUnavailable = "作品不可用";
inline constexpr std::string_view kArtifactChanged = "作品已移动或修改";
inline constexpr std::string_view kArtifactBadOffset = "下载偏移无效";
inline constexpr std::string_view kArtifactFileUnavailable = "作品文件不可用";
inline constexpr std::string_view kArtifactNeedsGet = "需要GET请求";

// The record "作品信息.json": one compact JSON object, members in this order, all present.
struct ArtifactRecord {
  std::string ID;        // the artifact id (the chat step's receipt)
  std::string Filename;  // the spec's file name
  std::string Kind;      // the spec's kind ("image" for pictures of the image model)
  std::string Path;      // folder, the platform's path separator, file name
  std::int64_t Size = 0;
  std::int64_t Created = 0;  // Unix milliseconds
  std::string Owner;         // "cloud:" + device id
  std::string SHA256;        // of the file, 64 lower-case hex digits
  std::string SpecHash;      // of the spec's canonical JSON, 64 lower-case hex digits

  bool operator==(const ArtifactRecord&) const = default;
  static constexpr auto jsonFields = std::make_tuple(
      jsonField("id", &ArtifactRecord::ID), jsonField("filename", &ArtifactRecord::Filename),
      jsonField("kind", &ArtifactRecord::Kind), jsonField("path", &ArtifactRecord::Path),
      jsonField("size", &ArtifactRecord::Size), jsonField("created", &ArtifactRecord::Created),
      jsonField("owner", &ArtifactRecord::Owner), jsonField("sha256", &ArtifactRecord::SHA256),
      jsonField("spec_hash", &ArtifactRecord::SpecHash));
};

// Exactly 32 hexadecimal digits, either letter case (16 bytes).
bool validArtifactID(std::string_view id) noexcept;

// "AI-作品-" + id: the artifact's folder, relative to the workspace.
std::string artifactFolder(std::string_view id);
// The record's "path" for a file name: the folder, the platform's separator ("\" on Windows,
// "/" elsewhere), the name.
std::string artifactRecordPath(std::string_view id, std::string_view filename);
// The content type of downloads and chunks by kind; empty for a kind that is none of the ten.
std::string_view artifactContentType(std::string_view kind) noexcept;

// The record as stored: compact JSON, members in order.
std::string encodeArtifactRecord(const ArtifactRecord& record);
// The bytes of a record file: at most 4096 bytes of one JSON object with exactly the nine
// members, none null, each of its type ("作品记录无效" otherwise). Not yet checked against an id.
Result<ArtifactRecord> decodeArtifactRecord(std::string_view bytes);
// Whether a decoded record may be used for the id and owner (an empty owner matches every
// owner): its id is id exactly, its owner the owner exactly, a size of 1..8388608, a file name
// that passes the document file-name rules of its kind and has no control character, and the
// path artifactRecordPath(id, name). "作品不可用" otherwise.
Error checkArtifactRecord(const ArtifactRecord& record, std::string_view id, std::string_view owner);

// The verified record of the artifact id of the owner (empty: any owner): "作品编号无效" for a bad
// id; the open error of the record file unchanged (no folder, a link); "作品记录无效";
// "作品不可用"; "作品已移动或修改" unless the file is a regular file of the recorded size (looked at
// without following links). mu held.
Result<ArtifactRecord> readArtifact(const WorkspaceRoot& root, std::string_view id, std::string_view owner);

// The verified records of the owner (empty: all), newest first, at most 100, from the first 5001
// entries of the workspace folder; anything unreadable is left out, and a workspace that cannot
// be listed gives none. mu held.
std::vector<ArtifactRecord> listArtifacts(const WorkspaceRoot& root, std::string_view owner);

// One piece of an artifact for the account center: readArtifact's errors; "下载偏移无效" unless
// 0 <= offset < size; then at most 393216 bytes from the offset, as {"base64", "filename", "mime",
// "next", "offset", "sha256", "size"}. The opened file must still be the recorded size
// ("作品已移动或修改"). mu held.
Result<Json> artifactChunk(const WorkspaceRoot& root, std::string_view id, std::string_view owner,
                           std::int64_t offset);

// The list as the console and the center get it: {"artifacts": [records]}.
Json artifactList(const std::vector<ArtifactRecord>& records);

// The Content-Disposition of a download: "attachment" with the file name, in the RFC 2231 form
// (UTF-8, percent-encoded) when it is not plain printable ASCII. The name has passed
// checkArtifactRecord, so it holds no quote, backslash or line break.
std::string artifactDisposition(std::string_view filename);

// The console's my-works routes ("/api/local/artifacts", "/api/local/artifact?id="): GET only
// (405 "需要GET请求"). The agent's mu is held for the checks and the read of the file (at most
// 8 MiB into the reply), never while the reply is sent: the server writes the body after the
// handler has returned, so a browser that stalls its download holds nothing.
std::unique_ptr<ArtifactService> newArtifactService(Agent& agent);

}  // namespace zelt
