// Small-file helpers for the state directory (state files, keys, the crash log) and the file
// handle type shared with the workspace folder (system/workspace_root.h).
//
// Every failure is a FileError: a zelt::Error with a short Chinese message, plus a kind that
// callers branch on (a missing state file reads as empty, an existing key is not overwritten)
// and the operating system's detail for diagnostics. The message is deliberately generic:
// callers usually replace it with their own fixed user-facing text. A FileError converts to
// zelt::Error (it is one), so it can be returned where an Error or a Result<T> is expected.
//
// Links are never followed at the last component of a path given here (O_NOFOLLOW, or the
// reparse point itself on Windows); the checks that matter are made on the opened handle, never
// on a path looked at earlier. Folders above the last component are resolved normally, so a
// state directory below a linked home folder works.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.h"

namespace zelt {

enum class FileErrorKind {
  none,          // no error
  notFound,      // nothing exists at the path (or a folder on the way is missing)
  exists,        // exclusive creation found something there, even a dangling link
  notRegular,    // exists but is not a regular file (folder, device, pipe, socket)
  notDirectory,  // a folder was needed
  link,          // a symbolic link, junction or other reparse point where none is allowed
  tooLarge,      // longer than the caller's limit
  invalidPath,   // a path the caller may not use (workspace: absolute, "..", empty, NUL ...)
  notEmpty,      // a folder to remove still has entries
  accessDenied,  // the operating system refused access
  io,            // any other failure
};

class FileError : public Error {
public:
  // No error.
  FileError() = default;
  // A failure with a short user-facing message and, for diagnostics, what the system said.
  FileError(FileErrorKind kind, std::string message, std::string detail = {}, int systemCode = 0)
      : Error(std::move(message)), kind_(kind), detail_(std::move(detail)), systemCode_(systemCode) {}

  FileErrorKind kind() const noexcept { return kind_; }
  // The failed call, the path and the system's text, e.g. "openat a/b: No such file or directory".
  const std::string& detail() const noexcept { return detail_; }
  // errno on POSIX, the Win32 error code (or NTSTATUS) on Windows; 0 when there is none.
  int systemCode() const noexcept { return systemCode_; }

private:
  FileErrorKind kind_ = FileErrorKind::none;
  std::string detail_;
  int systemCode_ = 0;
};

// A value or a FileError: Result<T> with the file error's kind kept (kind()).
template <class T>
using FileResult = Result<T, FileError>;

enum class FileType {
  unknown,    // could not be looked at (an entry that vanished while a folder was listed)
  regular,
  directory,
  symlink,    // a symbolic link; on Windows any reparse point (junctions included)
  other,      // device, pipe, socket
};

struct FileInfo {
  FileType type = FileType::unknown;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};
  // Windows: the hidden or the system attribute is set. Always false elsewhere (a leading dot
  // is a naming convention the callers check themselves).
  bool hiddenOrSystem = false;
};

// An open file: owns one native handle (file descriptor or HANDLE) and closes it when
// destroyed. Move-only. Reads and writes are blocking and use the handle's own position.
class File {
public:
  File() = default;
  // Takes ownership of a native handle; used by the platform implementations.
  explicit File(std::intptr_t nativeHandle) noexcept : handle_(nativeHandle) {}
  File(File&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const noexcept { return handle_ != kInvalid; }
  std::intptr_t nativeHandle() const noexcept { return handle_; }
  // Gives up ownership of the handle without closing it.
  std::intptr_t release() noexcept { return std::exchange(handle_, kInvalid); }

  // Reads up to buffer.size() bytes; 0 means the end of the file.
  FileResult<std::size_t> read(std::span<char> buffer);
  // Reads until the end of the file or until maxBytes bytes have been read, whichever is first.
  // To detect an overlong file, ask for one byte more than allowed.
  FileResult<std::string> readUpTo(std::size_t maxBytes);
  // Writes all bytes (retrying short writes).
  FileError write(std::string_view bytes);
  // Flushes written data to the disk.
  FileError sync();
  // Moves the position to offset bytes from the start.
  FileError seek(std::uint64_t offset);
  // Type, size and modification time of the open file itself.
  FileResult<FileInfo> stat() const;
  // Closes the handle and reports a failure of the close (data not written, for example).
  // Closing a closed file does nothing.
  FileError close();

  static constexpr std::intptr_t kInvalid = -1;

private:
  std::intptr_t handle_ = kInvalid;
};

// Writes a small state file atomically: a uniquely named temporary file with mode 0600 in the
// same folder, all bytes written and flushed to disk, then moved over path (Windows:
// ReplaceFileW, or MoveFileExW when that fails). On failure the temporary file is removed and
// an existing file at path is left as it was. A link at path is replaced, never followed.
// The temporary file is named "." + the file's name + "." + random + ".tmp", or temporaryPrefix
// + random when a prefix is given.
//
// The rename itself is made durable as well (the folder flushed on POSIX, the move written
// through on Windows). With RenameDurability::bestEffort a failure of that last step is ignored
// (the new contents are on disk either way); with required it fails the write, for files whose
// being on disk must be certain before the caller acts (a send ledger).
enum class RenameDurability { bestEffort, required };
FileError writeFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                          std::string_view temporaryPrefix = {},
                          RenameDurability durability = RenameDurability::bestEffort);

// Creates a new file with mode 0600 and writes bytes to it, flushed to disk. Fails with kind
// exists when anything is at path, a dangling link included. A partly written file is removed.
FileError createExclusive(const std::filesystem::path& path, std::string_view bytes);

// Creates path and any missing parents; folders made here get mode 0700, existing ones are left
// as they are. An existing non-folder on the way fails with kind notDirectory.
FileError createDirectories(const std::filesystem::path& path);

// createDirectories, then makes sure the folder itself is a real folder (not a link) that the
// current user owns, and removes any group or other access from it (mode 0700; on Windows an
// access list of its own that grants the current user alone, inherited by what is made in it).
// For the state directory, which holds private keys.
FileError ensurePrivateDirectory(const std::filesystem::path& path);

// Reads a whole file that must be a regular file of at most maxBytes bytes. Kinds: notFound
// (callers treat a missing state file as empty), link, notRegular, tooLarge, accessDenied, io.
FileResult<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

// Reads a whole private file (a key): as readRegularFile, and the file must belong to the
// current user; access by anyone else is removed before a byte is read (mode 0600; on Windows an
// access list that grants the owner alone, as ensurePrivateDirectory gives the folder). Kind
// accessDenied when the file belongs to someone else or its access cannot be narrowed.
FileResult<std::string> readPrivateFile(const std::filesystem::path& path, std::size_t maxBytes);

// Opens a file for reading; it must be a regular file, not a link (kinds as readRegularFile).
// For files too large to read whole, such as downloaded update packages.
FileResult<File> openReadRegular(const std::filesystem::path& path);

// Opens (creating it with mode 0600 when missing) a file for appending; it must be a regular
// file, not a link. For the crash log.
FileResult<File> openAppendRegular(const std::filesystem::path& path);

// Renames from (a file, a folder or a link itself, never followed) to a new name in the same
// folder, never over anything already there: kind exists when the new name is taken, a
// dangling link included. For putting a damaged state file aside.
FileError renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes one file (a link is removed itself). Kind notFound when nothing is there.
FileError removeFile(const std::filesystem::path& path);

namespace files_detail {
// Per platform: opens a regular file (not a link) of the current user for reading, with access
// by anyone else removed first (see readPrivateFile).
FileResult<File> openPrivateRegular(const std::filesystem::path& path);

// A FileError for a failed system call: the kind follows from the error code (errno on POSIX, a
// Win32 error code on Windows), the detail names the call, what it worked on and the system's
// text. Implemented per platform.
FileError systemError(int code, std::string_view failureMessage, std::string_view call,
                      std::string_view what);

// Builds a FileError whose message follows from the kind; failureMessage is used for the kinds
// that say nothing more specific (io, and the operation's own failure such as "无法写入文件").
FileError makeError(FileErrorKind kind, std::string_view failureMessage, std::string detail,
                    int systemCode);
}  // namespace files_detail

}  // namespace zelt
