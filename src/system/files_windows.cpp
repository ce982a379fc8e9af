// Windows implementation of the state-file helpers and of File.
//
// Modes 0600/0700 have no direct equivalent: files and folders inherit the access control list
// of their parent. The state directory gets an access list of its own that grants the current
// user alone (and is inherited by what is made in it); a private file read back (a key) is held
// to the same (ensurePrivateDirectory, readPrivateFile).
//
// Links: symbolic links, junctions and mount points are reparse points whose tag is a "name
// surrogate"; those are refused. Other reparse points (cloud placeholders, deduplicated or
// compressed files) hold the file's own data and are treated as ordinary files and folders.
#include "system/wide_windows.h"

#include <aclapi.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include "system/files.h"
#include "system/file_messages.h"

#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif
#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif

namespace zelt {

namespace {

using namespace file_messages;

using win::utf8;

using files_detail::makeError;


HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string systemText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  try {
    return utf8(std::filesystem::path(text));
  } catch (...) {
    return "error " + std::to_string(code);
  }
}

// Windows reports a file standing where a folder on the way should be as "path not found",
// which would read as a missing file (an empty state); POSIX says ENOTDIR. The nearest part of
// the path that exists tells the two apart.
DWORD refinePathNotFound(DWORD code, const std::filesystem::path& path) {
  if (code != ERROR_PATH_NOT_FOUND) return code;
  for (auto p = path.parent_path(); !p.empty() && p.has_relative_path(); p = p.parent_path()) {
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? code : static_cast<DWORD>(ERROR_DIRECTORY);
  }
  return code;
}

FileError lastError(std::string_view failure, std::string_view call, const std::filesystem::path& path) {
  const DWORD code = refinePathNotFound(::GetLastError(), path);
  return files_detail::systemError(static_cast<int>(code), failure, call, utf8(path));
}

std::chrono::system_clock::time_point fromFileTime(LARGE_INTEGER ticks) {
  // 100-nanosecond ticks since 1601-01-01 UTC.
  constexpr long long kUnixEpoch = 116444736000000000LL;
  const auto sinceEpoch = std::chrono::nanoseconds((ticks.QuadPart - kUnixEpoch) * 100);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

bool isLinkTag(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

// Type, size and time of an open handle, without following anything.
FileResult<FileInfo> infoOf(HANDLE h, std::string_view failure) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return files_detail::systemError(static_cast<int>(::GetLastError()), failure, "GetFileInformationByHandleEx",
                                     "handle");
  }
  FileInfo info;
  if (isLinkTag(tag.FileAttributes, tag.ReparseTag)) {
    info.type = FileType::symlink;
  } else if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = FileType::directory;
  } else if (::GetFileType(h) == FILE_TYPE_DISK && (tag.FileAttributes & FILE_ATTRIBUTE_DEVICE) == 0) {
    info.type = FileType::regular;
  } else {
    info.type = FileType::other;
  }
  info.size = standard.EndOfFile.QuadPart > 0 ? static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) : 0;
  info.modified = fromFileTime(basic.LastWriteTime);
  info.hiddenOrSystem = (tag.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
  return info;
}

std::wstring temporaryName(const std::wstring& name, std::string_view prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  wchar_t suffix[17];
  const unsigned long long value = rng();
  for (int i = 0; i < 16; ++i) suffix[i] = L"0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
  suffix[16] = L'\0';
  if (!prefix.empty()) return win::widen(prefix).value_or(L"~") + suffix;
  return L"." + name + L"." + suffix + L".tmp";
}

// Moves the finished temporary file over path. A folder at path is refused, as rename(2) does;
// a link (or nothing) at path is replaced by MoveFileExW, which renames over the link itself,
// where ReplaceFileW would work on what the link names. Returns ERROR_SUCCESS or the error.
DWORD replaceWith(const std::filesystem::path& path, const std::filesystem::path& tmp, bool writeThrough) {
  bool regular = false;
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    auto info = infoOf(h, kWriteFailed);
    ::CloseHandle(h);
    if (info && info->type == FileType::directory) return ERROR_DIRECTORY_NOT_SUPPORTED;
    regular = info && info->type == FileType::regular;
  }
  // ReplaceFileW keeps the target's identity (attributes, access list) and fails when there
  // is no target yet; MoveFileExW covers that and the other cases it refuses.
  // ReplaceFileW does not promise that the replacement is on disk when it returns: a write that
  // must be durable takes the written-through move.
  if (regular && !writeThrough && ::ReplaceFileW(path.c_str(), tmp.c_str(), nullptr,
                                REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr)) {
    return ERROR_SUCCESS;
  }
  if (::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

// While one replace of a file is under way Windows refuses another with "access denied", and
// virus scanners and indexers open freshly written files for a moment with the same effect.
// Replaces within this process therefore take turns, and a refused one is tried again for a
// short while before it counts as failed.
DWORD replaceWithRetries(const std::filesystem::path& path, const std::filesystem::path& tmp, bool writeThrough) {
  static std::mutex turns;
  std::lock_guard lock(turns);
  DWORD code = ERROR_SUCCESS;
  DWORD delayMs = 1;
  for (int attempt = 0; attempt < 10; ++attempt) {
    code = replaceWith(path, tmp, writeThrough);
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION) break;
    ::Sleep(delayMs);
    delayMs = std::min<DWORD>(delayMs * 2, 100);
  }
  return code;
}

FileError withPath(const FileError& err, const std::filesystem::path& path) {
  return FileError(err.kind(), err.message(), err.detail() + " (" + utf8(path) + ")", err.systemCode());
}

// Opens the reparse point itself (never its target) and checks on the handle that it is a
// regular file.
FileResult<File> openRegular(const std::filesystem::path& path, DWORD access, DWORD disposition,
                             std::string_view failure) {
  const HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError(failure, "CreateFileW", path);
  File file(reinterpret_cast<std::intptr_t>(h));
  auto info = infoOf(h, failure);
  if (!info) return withPath(info.error(), path);
  if (info->type == FileType::symlink) {
    return makeError(FileErrorKind::link, failure, utf8(path) + ": is a link", ERROR_CANT_ACCESS_FILE);
  }
  if (info->type != FileType::regular) {
    return makeError(FileErrorKind::notRegular, failure, utf8(path) + ": not a regular file", 0);
  }
  return file;
}

// ---- Owner-only access -------------------------------------------------------------------------

// The current user's SID and the token's default owner (for an elevated administrator the
// Administrators group, which then owns what the process creates).
struct TokenSids {
  std::vector<BYTE> user;
  std::vector<BYTE> owner;
};

bool tokenSids(TokenSids& out) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  auto query = [token](TOKEN_INFORMATION_CLASS what, std::vector<BYTE>& buffer) {
    DWORD size = 0;
    (void)::GetTokenInformation(token, what, nullptr, 0, &size);
    if (size == 0) return false;
    buffer.resize(size);
    return ::GetTokenInformation(token, what, buffer.data(), size, &size) != 0;
  };
  std::vector<BYTE> user;
  std::vector<BYTE> owner;
  const bool ok = query(TokenUser, user) && query(TokenOwner, owner);
  ::CloseHandle(token);
  if (!ok) return false;
  auto copySid = [](PSID sid, std::vector<BYTE>& to) {
    const auto* bytes = static_cast<const BYTE*>(sid);
    to.assign(bytes, bytes + ::GetLengthSid(sid));
  };
  copySid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, out.user);
  copySid(reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner, out.owner);
  return true;
}

// True when the list allows nothing to anyone but `user` (denials only take away).
bool allowsOnly(PACL dacl, PSID user) {
  if (dacl == nullptr) return false;  // no list at all lets everyone in
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), user)) return false;
  }
  return true;
}

// Makes sure the object behind h belongs to the current user and that its access list grants
// the user alone: otherwise it gets a list of its own (not inherited) with one entry, full access
// for the user, passed on to what is made inside when it is a folder.
FileError ownerOnly(HANDLE h, bool folder, std::string_view failure, const std::filesystem::path& path) {
  TokenSids sids;
  if (!tokenSids(sids)) return lastError(failure, "GetTokenInformation", path);
  const PSID user = sids.user.data();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return files_detail::systemError(static_cast<int>(rc), failure, "GetSecurityInfo", utf8(path));
  const bool ours = owner != nullptr && (::EqualSid(owner, user) || ::EqualSid(owner, sids.owner.data()));
  const bool alone = allowsOnly(dacl, user);
  ::LocalFree(descriptor);
  // What someone else owns could have been planted, and its owner can always widen its access.
  if (!ours) return makeError(FileErrorKind::accessDenied, failure, utf8(path) + ": owned by another user", 0);
  if (alone) return {};

  const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(user);
  std::vector<BYTE> buffer(size);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  if (!::InitializeAcl(acl, size, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0,
                               FILE_ALL_ACCESS, user)) {
    return lastError(failure, "InitializeAcl", path);
  }
  rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, acl, nullptr);
  if (rc != ERROR_SUCCESS) return files_detail::systemError(static_cast<int>(rc), failure, "SetSecurityInfo", utf8(path));
  return {};
}

}  // namespace

namespace files_detail {

FileResult<File> openPrivateRegular(const std::filesystem::path& path) {
  auto file = openRegular(path, GENERIC_READ | READ_CONTROL | WRITE_DAC, OPEN_EXISTING, kReadFailed);
  if (!file) return file;
  if (FileError err = ownerOnly(handleOf(file->nativeHandle()), false, kReadFailed, path)) return err;
  return file;
}

FileError systemError(int code, std::string_view failureMessage, std::string_view call, std::string_view what) {
  FileErrorKind kind = FileErrorKind::io;
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: kind = FileErrorKind::notFound; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: kind = FileErrorKind::exists; break;
    case ERROR_DIRECTORY: kind = FileErrorKind::notDirectory; break;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_STOPPED_ON_SYMLINK: kind = FileErrorKind::link; break;
    case ERROR_DIR_NOT_EMPTY: kind = FileErrorKind::notEmpty; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: kind = FileErrorKind::accessDenied; break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: kind = FileErrorKind::invalidPath; break;
    default: break;
  }
  std::string detail(call);
  detail += ' ';
  detail += what;
  detail += ": ";
  detail += systemText(static_cast<DWORD>(code));
  return makeError(kind, failureMessage, std::move(detail), code);
}

}  // namespace files_detail

// --- File -------------------------------------------------------------------------------------

FileResult<std::size_t> File::read(std::span<char> buffer) {
  if (!isOpen()) return makeError(FileErrorKind::io, kReadFailed, "ReadFile: file is closed", ERROR_INVALID_HANDLE);
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(handleOf(handle_), buffer.data(), want, &got, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return files_detail::systemError(static_cast<int>(code), kReadFailed, "ReadFile", "handle");
  }
  return static_cast<std::size_t>(got);
}

FileError File::write(std::string_view bytes) {
  if (!isOpen()) return makeError(FileErrorKind::io, kWriteFailed, "WriteFile: file is closed", ERROR_INVALID_HANDLE);
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(handleOf(handle_), bytes.data(), want, &done, nullptr)) {
      return files_detail::systemError(static_cast<int>(::GetLastError()), kWriteFailed, "WriteFile", "handle");
    }
    if (done == 0) return makeError(FileErrorKind::io, kWriteFailed, "WriteFile: no progress", 0);
    bytes.remove_prefix(done);
  }
  return {};
}

FileError File::sync() {
  if (!isOpen()) return makeError(FileErrorKind::io, kWriteFailed, "FlushFileBuffers: file is closed", ERROR_INVALID_HANDLE);
  if (!::FlushFileBuffers(handleOf(handle_))) {
    return files_detail::systemError(static_cast<int>(::GetLastError()), kWriteFailed, "FlushFileBuffers", "handle");
  }
  return {};
}

FileError File::seek(std::uint64_t offset) {
  if (!isOpen()) return makeError(FileErrorKind::io, kReadFailed, "SetFilePointerEx: file is closed", ERROR_INVALID_HANDLE);
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return makeError(FileErrorKind::io, kReadFailed, "SetFilePointerEx: offset out of range", ERROR_INVALID_PARAMETER);
  }
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handleOf(handle_), to, nullptr, FILE_BEGIN)) {
    return files_detail::systemError(static_cast<int>(::GetLastError()), kReadFailed, "SetFilePointerEx", "handle");
  }
  return {};
}

FileResult<FileInfo> File::stat() const {
  if (!isOpen()) return makeError(FileErrorKind::io, kReadFailed, "stat: file is closed", ERROR_INVALID_HANDLE);
  return infoOf(handleOf(handle_), kReadFailed);
}

FileError File::close() {
  if (!isOpen()) return {};
  const HANDLE h = handleOf(std::exchange(handle_, kInvalid));
  if (!::CloseHandle(h)) {
    return files_detail::systemError(static_cast<int>(::GetLastError()), kWriteFailed, "CloseHandle", "handle");
  }
  return {};
}

// --- state files ------------------------------------------------------------------------------

FileError writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, std::string_view temporaryPrefix,
                          RenameDurability durability) {
  const std::wstring name = path.filename().native();
  if (name.empty() || name == L"." || name == L"..") {
    return makeError(FileErrorKind::invalidPath, kWriteFailed, "write " + utf8(path) + ": no file name", 0);
  }
  const std::filesystem::path dir = path.parent_path();

  std::filesystem::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = dir / temporaryName(name, temporaryPrefix);
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      return lastError(kWriteFailed, "CreateFileW", tmp);
    }
  }
  if (h == INVALID_HANDLE_VALUE) return lastError(kWriteFailed, "CreateFileW", tmp);

  File file(reinterpret_cast<std::intptr_t>(h));
  FileError err = file.write(bytes);
  if (!err) err = file.sync();
  if (!err) err = file.close();
  if (!err) {
    const DWORD code = replaceWithRetries(path, tmp, durability == RenameDurability::required);
    if (code == ERROR_DIRECTORY_NOT_SUPPORTED) {
      err = makeError(FileErrorKind::notRegular, kWriteFailed, "replace " + utf8(path) + ": is a folder",
                      static_cast<int>(code));
    } else if (code != ERROR_SUCCESS) {
      err = files_detail::systemError(static_cast<int>(code), kWriteFailed, "MoveFileExW", utf8(path));
    }
  }
  if (err) {
    (void)file.close();
    ::DeleteFileW(tmp.c_str());
    return withPath(err, path);
  }
  return {};
}

FileError createExclusive(const std::filesystem::path& path, std::string_view bytes) {
  // CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT collides with anything at the name, a
  // dangling link included, instead of creating the link's target.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError(kWriteFailed, "CreateFileW", path);
  File file(reinterpret_cast<std::intptr_t>(h));
  FileError err = file.write(bytes);
  if (!err) err = file.sync();
  if (!err) err = file.close();
  if (err) {
    (void)file.close();
    ::DeleteFileW(path.c_str());
    return withPath(err, path);
  }
  return {};
}

FileError createDirectories(const std::filesystem::path& path) {
  constexpr std::string_view kFailed = file_messages::kMkdirFailed;
  if (path.empty()) return makeError(FileErrorKind::invalidPath, kFailed, "mkdir: empty path", 0);
  std::filesystem::path prefix;
  for (const auto& part : path.lexically_normal()) {
    if (part.empty()) continue;
    prefix /= part;
    // A bare root name such as "C:" is not a folder to create.
    if (!prefix.has_relative_path()) continue;
    if (::CreateDirectoryW(prefix.c_str(), nullptr)) continue;
    const DWORD createError = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      return makeError(FileErrorKind::notDirectory, kFailed, "mkdir " + utf8(prefix) + ": not a folder",
                       ERROR_DIRECTORY);
    }
    return files_detail::systemError(static_cast<int>(createError), kFailed, "CreateDirectoryW", utf8(prefix));
  }
  return {};
}

FileError ensurePrivateDirectory(const std::filesystem::path& path) {
  constexpr std::string_view kFailed = file_messages::kMkdirFailed;
  if (FileError err = createDirectories(path)) return err;
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError(kFailed, "CreateFileW", path);
  File dir(reinterpret_cast<std::intptr_t>(h));
  auto info = infoOf(h, kFailed);
  if (!info) return withPath(info.error(), path);
  if (info->type == FileType::symlink) {
    return makeError(FileErrorKind::link, kFailed, utf8(path) + ": is a link", ERROR_CANT_ACCESS_FILE);
  }
  if (info->type != FileType::directory) {
    return makeError(FileErrorKind::notDirectory, kFailed, utf8(path) + ": not a folder", ERROR_DIRECTORY);
  }
  if (FileError err = ownerOnly(h, true, kFailed, path)) return err;
  return {};
}

FileResult<File> openReadRegular(const std::filesystem::path& path) {
  return openRegular(path, GENERIC_READ, OPEN_EXISTING, kReadFailed);
}

FileResult<File> openAppendRegular(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  return openRegular(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS, kOpenFailed);
}

FileError renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything is at the new name.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return lastError(file_messages::kRenameFailed, "MoveFileExW", from);
  }
  return {};
}

FileError removeFile(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str())) return lastError(file_messages::kRemoveFailed, "DeleteFileW", path);
  return {};
}

}  // namespace zelt
