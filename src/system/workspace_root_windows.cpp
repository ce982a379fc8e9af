// Windows implementation of the confining workspace folder.
//
// Every name is opened with NtCreateFile relative to the handle of the folder above it
// (OBJECT_ATTRIBUTES.RootDirectory), one name at a time, with FILE_OPEN_REPARSE_POINT so that a
// symbolic link, junction or mount point is opened as itself instead of being followed. The
// type is then read from the opened handle: a reparse point whose tag is a name surrogate (the
// kinds that point elsewhere) is refused. Names carry no separators (they are checked below), so
// a relative open cannot leave the folder it starts from.
//
// Other reparse points (cloud placeholders of synchronised folders, deduplicated or compressed
// files) hold their own data and are used like ordinary files; a file of that kind is reopened
// through its handle (ReOpenFile, without FILE_FLAG_OPEN_REPARSE_POINT) for reading, so that the
// file system filter supplies its contents.
//
// New files and folders inherit the access control list of the workspace folder; modes 0600 and
// 0700 have no direct equivalent.
#include "system/wide_windows.h"
#include <winternl.h>

#include <algorithm>
#include <vector>

#include "system/workspace_root.h"
#include "system/file_messages.h"

#ifndef STATUS_OBJECT_NAME_INVALID
#define STATUS_OBJECT_NAME_INVALID static_cast<NTSTATUS>(0xC0000033L)
#endif
#ifndef STATUS_OBJECT_NAME_NOT_FOUND
#define STATUS_OBJECT_NAME_NOT_FOUND static_cast<NTSTATUS>(0xC0000034L)
#endif
#ifndef STATUS_OBJECT_NAME_COLLISION
#define STATUS_OBJECT_NAME_COLLISION static_cast<NTSTATUS>(0xC0000035L)
#endif
#ifndef STATUS_OBJECT_PATH_NOT_FOUND
#define STATUS_OBJECT_PATH_NOT_FOUND static_cast<NTSTATUS>(0xC000003AL)
#endif
#ifndef STATUS_FILE_IS_A_DIRECTORY
#define STATUS_FILE_IS_A_DIRECTORY static_cast<NTSTATUS>(0xC00000BAL)
#endif
#ifndef STATUS_DIRECTORY_NOT_EMPTY
#define STATUS_DIRECTORY_NOT_EMPTY static_cast<NTSTATUS>(0xC0000101L)
#endif
#ifndef STATUS_NOT_A_DIRECTORY
#define STATUS_NOT_A_DIRECTORY static_cast<NTSTATUS>(0xC0000103L)
#endif
#ifndef STATUS_ACCESS_DENIED
#define STATUS_ACCESS_DENIED static_cast<NTSTATUS>(0xC0000022L)
#endif
#ifndef STATUS_STOPPED_ON_SYMLINK
#define STATUS_STOPPED_ON_SYMLINK static_cast<NTSTATUS>(0x8000002DL)
#endif
#ifndef FILE_DISPOSITION_FLAG_DELETE
#define FILE_DISPOSITION_FLAG_DELETE 0x00000001
#endif
#ifndef FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
#define FILE_DISPOSITION_FLAG_POSIX_SEMANTICS 0x00000002
#endif
#ifndef FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE
#define FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE 0x00000010
#endif

namespace zelt {

namespace {

using namespace file_messages;

using win::utf8;
using win::narrow;

using files_detail::makeError;
using workspace_detail::splitRelative;


constexpr int kMaxTreeDepth = 128;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t intOf(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

FileError closedError(std::string_view failure) {
  return makeError(FileErrorKind::io, failure, "workspace folder is not open", ERROR_INVALID_HANDLE);
}

FileError linkError(std::string_view failure, std::string_view what) {
  return makeError(FileErrorKind::link, failure, std::string(what) + ": is a link", ERROR_CANT_ACCESS_FILE);
}

FileError lastError(std::string_view failure, std::string_view call, std::string_view what) {
  return files_detail::systemError(static_cast<int>(::GetLastError()), failure, call, what);
}

FileError statusError(NTSTATUS status, std::string_view failure, std::string_view call, std::string_view what) {
  FileErrorKind kind = FileErrorKind::io;
  if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) {
    kind = FileErrorKind::notFound;
  } else if (status == STATUS_OBJECT_NAME_COLLISION) {
    kind = FileErrorKind::exists;
  } else if (status == STATUS_NOT_A_DIRECTORY) {
    kind = FileErrorKind::notDirectory;
  } else if (status == STATUS_FILE_IS_A_DIRECTORY) {
    kind = FileErrorKind::notRegular;
  } else if (status == STATUS_DIRECTORY_NOT_EMPTY) {
    kind = FileErrorKind::notEmpty;
  } else if (status == STATUS_ACCESS_DENIED) {
    kind = FileErrorKind::accessDenied;
  } else if (status == STATUS_OBJECT_NAME_INVALID) {
    kind = FileErrorKind::invalidPath;
  } else if (status == STATUS_STOPPED_ON_SYMLINK) {
    kind = FileErrorKind::link;
  }
  const ULONG code = ::RtlNtStatusToDosError(status);
  FileError base = files_detail::systemError(static_cast<int>(code), failure, call, what);
  if (kind == FileErrorKind::io) return base;
  FileError mapped = makeError(kind, failure, base.detail(), static_cast<int>(code));
  return mapped;
}

// A name that Windows would read as more than one name, as a device or data stream, or not at
// all. The portable rules ("", ".", "..", "/", NUL) are checked already.
bool validWindowsName(std::string_view name) {
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) return false;
    switch (c) {
      case '\\': case ':': case '<': case '>': case '"': case '|': case '?': case '*': return false;
      default: break;
    }
  }
  return true;
}

// The UTF-16 names of rel, checked for Windows.
FileResult<std::vector<std::wstring>> wideNames(std::string_view rel) {
  auto names = splitRelative(rel);
  if (!names) return names.error();
  std::vector<std::wstring> out;
  for (const auto& name : *names) {
    if (!validWindowsName(name)) {
      return makeError(FileErrorKind::invalidPath, "路径无效",
                       "workspace path \"" + std::string(rel) + "\": character not allowed on Windows", 0);
    }
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                                        nullptr, 0);
    if (n <= 0 || n > 32767) {
      return makeError(FileErrorKind::invalidPath, "路径无效",
                       "workspace path \"" + std::string(rel) + "\": not valid UTF-8 or too long", 0);
    }
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), wide.data(), n);
    out.push_back(std::move(wide));
  }
  return out;
}

// Opens one name relative to the folder handle dir, never following a reparse point.
NTSTATUS openRelative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                      ULONG attributes, HANDLE* out) {
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  *out = nullptr;
  return ::NtCreateFile(out, access | SYNCHRONIZE, &object, &io, nullptr, attributes, kShareAll, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
}

struct Tag {
  DWORD attributes = 0;
  DWORD reparseTag = 0;
  bool isLink() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparseTag); }
  bool isReparse() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  bool isDirectory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

FileResult<Tag> tagOf(HANDLE h, std::string_view failure, std::string_view what) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    return lastError(failure, "GetFileInformationByHandleEx", what);
  }
  return Tag{info.FileAttributes, info.ReparseTag};
}

std::string joinNames(const std::vector<std::wstring>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += narrow(names[i]);
  }
  return out;
}

// Opens the folder made of the first count names beneath root, one name at a time; every step
// must be a real folder, not a link. count 0 gives a new handle to root itself.
FileResult<File> openFolderBeneath(HANDLE root, const std::vector<std::wstring>& names, std::size_t count,
                                   ACCESS_MASK access, std::string_view failure) {
  if (count == 0) {
    const HANDLE h = ::ReOpenFile(root, access, kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) return lastError(failure, "ReOpenFile", ".");
    return File(intOf(h));
  }
  File current;
  HANDLE base = root;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string what = joinNames(names, i + 1);
    HANDLE h = nullptr;
    const NTSTATUS status = openRelative(base, names[i], access | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                         FILE_DIRECTORY_FILE, 0, &h);
    if (!NT_SUCCESS(status)) return statusError(status, failure, "NtCreateFile", what);
    File next(intOf(h));
    auto tag = tagOf(h, failure, what);
    if (!tag) return tag.error();
    if (tag->isLink()) return linkError(failure, what);
    if (!tag->isDirectory()) {
      return makeError(FileErrorKind::notDirectory, failure, what + ": not a folder", ERROR_DIRECTORY);
    }
    current = std::move(next);
    base = handleOf(current.nativeHandle());
  }
  return current;
}

struct Leaf {
  File owned;        // the parent folder when it is not the root
  HANDLE parent = nullptr;
  std::wstring name;
  std::string rel;
};

FileResult<Leaf> openParent(std::intptr_t root, std::string_view rel, std::string_view failure) {
  if (root == File::kInvalid) return closedError(failure);
  auto names = wideNames(rel);
  if (!names) return names.error();
  if (names->empty()) {
    return makeError(FileErrorKind::invalidPath, failure, "workspace path \".\": needs a name", 0);
  }
  Leaf leaf;
  leaf.rel = std::string(rel);
  leaf.name = names->back();
  if (names->size() == 1) {
    leaf.parent = handleOf(root);
    return leaf;
  }
  auto parent = openFolderBeneath(handleOf(root), *names, names->size() - 1, FILE_TRAVERSE, failure);
  if (!parent) return parent.error();
  leaf.owned = std::move(*parent);
  leaf.parent = handleOf(leaf.owned.nativeHandle());
  return leaf;
}

std::chrono::system_clock::time_point fromFileTime(LARGE_INTEGER ticks) {
  constexpr long long kUnixEpoch = 116444736000000000LL;
  const auto sinceEpoch = std::chrono::nanoseconds((ticks.QuadPart - kUnixEpoch) * 100);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

// Marks an open handle for deletion; the entry goes when the handle is closed (at once with
// POSIX semantics, where the file system has them).
FileError deleteByHandle(HANDLE h, std::string_view what) {
  // FILE_DISPOSITION_INFO_EX and its class (21, Windows 10 1607 and later); spelled out because
  // older headers hide them behind the target version.
  struct {
    DWORD Flags;
  } ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
       FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  if (::SetFileInformationByHandle(h, kDispositionInfoEx, &ex, sizeof ex)) return {};
  const DWORD code = ::GetLastError();
  if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
    return files_detail::systemError(static_cast<int>(code), kRemoveFailed, "SetFileInformationByHandle", what);
  }
  // Older systems and file systems without the extended form.
  FILE_DISPOSITION_INFO legacy{};
  legacy.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(h, FileDispositionInfo, &legacy, sizeof legacy)) {
    return lastError(kRemoveFailed, "SetFileInformationByHandle", what);
  }
  return {};
}

// Removes name inside dir and, when it is a real folder, all it holds; a link is removed itself.
FileError removeEntry(HANDLE dir, const std::wstring& name, const std::string& what, int depth) {
  HANDLE h = nullptr;
  NTSTATUS status = openRelative(dir, name, DELETE | FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                 FILE_OPEN, 0, 0, &h);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) return {};
  if (!NT_SUCCESS(status)) {
    // A file may refuse FILE_LIST_DIRECTORY; ask again for what deleting it needs.
    status = openRelative(dir, name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, &h);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) return {};
    if (!NT_SUCCESS(status)) return statusError(status, kRemoveFailed, "NtCreateFile", what);
  }
  File entry(intOf(h));
  auto tag = tagOf(h, kRemoveFailed, what);
  if (!tag) return tag.error();
  if (tag->isDirectory() && !tag->isLink()) {
    if (depth >= kMaxTreeDepth) {
      return makeError(FileErrorKind::io, kRemoveFailed, what + ": folders nested too deeply", 0);
    }
    // Collect the names first, then remove them through this handle.
    std::vector<std::wstring> children;
    std::vector<unsigned char> buffer(64 * 1024);
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
      if (!::GetFileInformationByHandleEx(h, kind, buffer.data(), static_cast<DWORD>(buffer.size()))) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_NO_MORE_FILES) break;
        return files_detail::systemError(static_cast<int>(code), kRemoveFailed, "GetFileInformationByHandleEx", what);
      }
      kind = FileIdBothDirectoryInfo;
      for (std::size_t offset = 0;;) {
        const auto* item = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
        std::wstring child(item->FileName, item->FileNameLength / sizeof(wchar_t));
        if (child != L"." && child != L"..") children.push_back(std::move(child));
        if (item->NextEntryOffset == 0) break;
        offset += item->NextEntryOffset;
      }
    }
    for (const auto& child : children) {
      if (FileError err = removeEntry(h, child, what + "/" + narrow(child), depth + 1)) return err;
    }
  }
  if (FileError err = deleteByHandle(h, what)) return err;
  return entry.close();
}

// The identity of an open handle: the 128-bit id where the file system has it (FileIdInfo,
// Windows 8 and later; spelled out because older headers hide it behind the target version),
// else the 64-bit index of the classic call. One volume always answers the same way.
FileResult<FileId> idOfHandle(HANDLE h, std::string_view failure) {
  struct {
    ULONGLONG VolumeSerialNumber;
    BYTE FileId[16];
  } ex{};
  constexpr auto kIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
  FileId id;
  if (::GetFileInformationByHandleEx(h, kIdInfo, &ex, sizeof ex)) {
    id.volume = ex.VolumeSerialNumber;
    std::copy(std::begin(ex.FileId), std::end(ex.FileId), id.file.begin());
    return id;
  }
  BY_HANDLE_FILE_INFORMATION classic{};
  if (!::GetFileInformationByHandle(h, &classic)) return lastError(failure, "GetFileInformationByHandle", "handle");
  id.volume = classic.dwVolumeSerialNumber;
  const std::uint64_t index = (static_cast<std::uint64_t>(classic.nFileIndexHigh) << 32) | classic.nFileIndexLow;
  for (std::size_t i = 0; i < sizeof index; ++i) id.file[i] = static_cast<std::uint8_t>(index >> (8 * i));
  return id;
}

}  // namespace

FileResult<FileId> fileIdOf(const File& file) {
  if (!file.isOpen()) return makeError(FileErrorKind::io, kStatFailed, "file is closed", ERROR_INVALID_HANDLE);
  return idOfHandle(handleOf(file.nativeHandle()), kStatFailed);
}

FileResult<WorkspaceRoot> WorkspaceRoot::open(const std::filesystem::path& folder) {
  if (folder.empty()) {
    return makeError(FileErrorKind::invalidPath, kOpenFolderFailed, "open workspace: empty path", 0);
  }
  std::error_code ec;
  std::filesystem::path clean = std::filesystem::absolute(folder, ec);
  if (ec) return makeError(FileErrorKind::invalidPath, kOpenFolderFailed, "absolute " + utf8(folder) + ": " + ec.message(), ec.value());
  clean = clean.lexically_normal().make_preferred();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  // The folder itself may be reached through links: the user chose it.
  const HANDLE h = ::CreateFileW(clean.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError(kOpenFolderFailed, "CreateFileW", utf8(clean));
  File handle(intOf(h));
  auto tag = tagOf(h, kOpenFolderFailed, utf8(clean));
  if (!tag) return tag.error();
  if (!tag->isDirectory()) {
    return makeError(FileErrorKind::notDirectory, kOpenFolderFailed, utf8(clean) + ": not a folder", ERROR_DIRECTORY);
  }
  return WorkspaceRoot(handle.release(), std::move(clean));
}

void WorkspaceRoot::close() noexcept {
  if (handle_ != File::kInvalid) ::CloseHandle(handleOf(std::exchange(handle_, File::kInvalid)));
}

FileResult<FileInfo> WorkspaceRoot::stat(std::string_view rel) const {
  if (!isOpen()) return closedError(kStatFailed);
  if (rel == ".") {
    File self(handle_);
    auto info = self.stat();
    self.release();  // borrowed
    return info;
  }
  auto leaf = openParent(handle_, rel, kStatFailed);
  if (!leaf) return leaf.error();
  HANDLE h = nullptr;
  const NTSTATUS status = openRelative(leaf->parent, leaf->name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, &h);
  if (!NT_SUCCESS(status)) return statusError(status, kStatFailed, "NtCreateFile", rel);
  File file(intOf(h));
  return file.stat();
}

FileResult<std::vector<DirEntry>> WorkspaceRoot::list(std::string_view rel, std::size_t maxEntries, ListDetail) const {
  if (!isOpen()) return closedError(kListFailed);
  auto names = wideNames(rel);
  if (!names) return names.error();
  auto dir = openFolderBeneath(handleOf(handle_), *names, names->size(), kFolderAccess, kListFailed);
  if (!dir) return dir.error();
  const HANDLE h = handleOf(dir->nativeHandle());
  std::vector<DirEntry> entries;
  std::vector<unsigned char> buffer(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (entries.size() < maxEntries) {
    if (!::GetFileInformationByHandleEx(h, kind, buffer.data(), static_cast<DWORD>(buffer.size()))) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return files_detail::systemError(static_cast<int>(code), kListFailed, "GetFileInformationByHandleEx", rel);
    }
    kind = FileIdBothDirectoryInfo;
    for (std::size_t offset = 0; entries.size() < maxEntries;) {
      const auto* item = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
      const std::wstring name(item->FileName, item->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        DirEntry entry;
        entry.name = narrow(name);
        // For a reparse point, EaSize holds its tag.
        const Tag tag{item->FileAttributes, (item->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? item->EaSize : 0};
        if (tag.isLink()) {
          entry.info.type = FileType::symlink;
        } else if (tag.isDirectory()) {
          entry.info.type = FileType::directory;
        } else if ((tag.attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
          entry.info.type = FileType::other;
        } else {
          entry.info.type = FileType::regular;
        }
        entry.info.size = item->EndOfFile.QuadPart > 0 ? static_cast<std::uint64_t>(item->EndOfFile.QuadPart) : 0;
        entry.info.modified = fromFileTime(item->LastWriteTime);
        entry.info.hiddenOrSystem = (tag.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
        entries.push_back(std::move(entry));
      }
      if (item->NextEntryOffset == 0) break;
      offset += item->NextEntryOffset;
    }
  }
  return entries;
}

FileResult<File> WorkspaceRoot::openRead(std::string_view rel) const {
  auto leaf = openParent(handle_, rel, kReadFailed);
  if (!leaf) return leaf.error();
  HANDLE h = nullptr;
  const NTSTATUS status =
      openRelative(leaf->parent, leaf->name, FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, &h);
  if (!NT_SUCCESS(status)) return statusError(status, kReadFailed, "NtCreateFile", rel);
  File file(intOf(h));
  auto tag = tagOf(h, kReadFailed, rel);
  if (!tag) return tag.error();
  if (tag->isLink()) return linkError(kReadFailed, rel);
  auto info = file.stat();
  if (!info) return info.error();
  if (info->type != FileType::regular) {
    return makeError(FileErrorKind::notRegular, kReadFailed, std::string(rel) + ": not a regular file", 0);
  }
  if (tag->isReparse()) {
    // A placeholder or similar: read through the file system filter. ReOpenFile opens the same
    // file as the handle, not the name, so nothing swapped in meanwhile is reached.
    const HANDLE data = ::ReOpenFile(h, FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, 0);
    if (data == INVALID_HANDLE_VALUE) return lastError(kReadFailed, "ReOpenFile", rel);
    return File(intOf(data));
  }
  return file;
}

FileResult<File> WorkspaceRoot::createFile(std::string_view rel) const {
  auto leaf = openParent(handle_, rel, kCreateFailed);
  if (!leaf) return leaf.error();
  HANDLE h = nullptr;
  // FILE_CREATE with FILE_OPEN_REPARSE_POINT collides with anything at the name, a dangling
  // link included.
  const NTSTATUS status =
      openRelative(leaf->parent, leaf->name, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_CREATE,
                   FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, &h);
  if (!NT_SUCCESS(status)) return statusError(status, kCreateFailed, "NtCreateFile", rel);
  return File(intOf(h));
}

FileError WorkspaceRoot::mkdir(std::string_view rel, bool existingOk) const {
  auto leaf = openParent(handle_, rel, kMkdirFailed);
  if (!leaf) return leaf.error();
  HANDLE h = nullptr;
  NTSTATUS status = openRelative(leaf->parent, leaf->name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_CREATE,
                                 FILE_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, &h);
  if (NT_SUCCESS(status)) {
    ::CloseHandle(h);
    return {};
  }
  if (status == STATUS_OBJECT_NAME_COLLISION && existingOk) {
    const NTSTATUS again =
        openRelative(leaf->parent, leaf->name, FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_DIRECTORY_FILE, 0, &h);
    if (NT_SUCCESS(again)) {
      File existing(intOf(h));
      auto tag = tagOf(h, kMkdirFailed, rel);
      if (tag && tag->isDirectory() && !tag->isLink()) return {};
    }
  }
  return statusError(status, kMkdirFailed, "NtCreateFile", rel);
}

FileError WorkspaceRoot::remove(std::string_view rel) const {
  auto leaf = openParent(handle_, rel, kRemoveFailed);
  if (!leaf) return leaf.error();
  HANDLE h = nullptr;
  const NTSTATUS status = openRelative(leaf->parent, leaf->name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, &h);
  if (!NT_SUCCESS(status)) return statusError(status, kRemoveFailed, "NtCreateFile", rel);
  File entry(intOf(h));
  if (FileError err = deleteByHandle(h, rel)) return err;
  return entry.close();
}

FileError WorkspaceRoot::removeTree(std::string_view rel) const {
  auto leaf = openParent(handle_, rel, kRemoveFailed);
  if (!leaf) return leaf.kind() == FileErrorKind::notFound ? FileError() : leaf.error();
  return removeEntry(leaf->parent, leaf->name, leaf->rel, 0);
}

FileResult<WorkspaceRoot> WorkspaceRoot::openFolder(std::string_view rel) const {
  if (!isOpen()) return closedError(kOpenFolderFailed);
  auto names = wideNames(rel);
  if (!names) return names.error();
  auto dir = openFolderBeneath(handleOf(handle_), *names, names->size(), kFolderAccess, kOpenFolderFailed);
  if (!dir) return dir.error();
  std::filesystem::path sub = path_;
  for (const auto& name : *names) sub /= name;
  return WorkspaceRoot(dir->release(), std::move(sub));
}

FileResult<WorkspaceRoot> WorkspaceRoot::createFolder(std::string_view rel) const {
  auto leaf = openParent(handle_, rel, kMkdirFailed);
  if (!leaf) return leaf.error();
  // Created and opened in one call: the handle is the new folder, whatever happens to the name.
  HANDLE h = nullptr;
  const NTSTATUS status = openRelative(leaf->parent, leaf->name, kFolderAccess, FILE_CREATE, FILE_DIRECTORY_FILE,
                                       FILE_ATTRIBUTE_NORMAL, &h);
  if (!NT_SUCCESS(status)) return statusError(status, kMkdirFailed, "NtCreateFile", rel);
  std::filesystem::path sub = path_;
  auto names = wideNames(rel);
  for (const auto& name : *names) sub /= name;
  return WorkspaceRoot(intOf(h), std::move(sub));
}

FileResult<FileId> WorkspaceRoot::id() const {
  if (!isOpen()) return closedError(kStatFailed);
  return idOfHandle(handleOf(handle_), kStatFailed);
}

FileError WorkspaceRoot::removeIfSame(std::string_view rel, const FileId& id) const {
  auto leaf = openParent(handle_, rel, kRemoveFailed);
  if (!leaf) return leaf.error();
  HANDLE h = nullptr;
  const NTSTATUS status = openRelative(leaf->parent, leaf->name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, &h);
  if (!NT_SUCCESS(status)) return statusError(status, kRemoveFailed, "NtCreateFile", rel);
  File entry(intOf(h));
  auto found = idOfHandle(h, kRemoveFailed);
  if (!found) return found.error();
  if (*found != id) {
    return FileError(FileErrorKind::exists, std::string(file_messages::kReplaced), std::string(rel) + ": another entry holds the name");
  }
  // The handle is the entry that was compared: what is deleted is exactly that entry.
  if (FileError err = deleteByHandle(h, rel)) return err;
  return entry.close();
}

}  // namespace zelt
