// POSIX implementation of the state-file helpers and of File.
#include "system/files.h"
#include "system/file_messages.h"
#include "system/stat_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

namespace zelt {

namespace files_detail {

FileError systemError(int code, std::string_view failureMessage, std::string_view call,
                      std::string_view what) {
  FileErrorKind kind = FileErrorKind::io;
  switch (code) {
    case ENOENT: kind = FileErrorKind::notFound; break;
    case EEXIST: kind = FileErrorKind::exists; break;
    case ENOTDIR: kind = FileErrorKind::notDirectory; break;
    case ELOOP: kind = FileErrorKind::link; break;
    case EISDIR: kind = FileErrorKind::notRegular; break;
    case ENOTEMPTY: kind = FileErrorKind::notEmpty; break;
    case EACCES:
    case EPERM: kind = FileErrorKind::accessDenied; break;
    case ENAMETOOLONG:
    case EXDEV: kind = FileErrorKind::invalidPath; break;
    default: break;
  }
  std::string detail(call);
  detail += ' ';
  detail += what;
  detail += ": ";
  detail += std::strerror(code);
  return makeError(kind, failureMessage, std::move(detail), code);
}

}  // namespace files_detail

namespace {

using namespace file_messages;

using files_detail::makeError;
using files_detail::systemError;


int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

// A uniquely named sibling for the temporary file of an atomic write.
std::string temporaryName(const std::string& name, std::string_view prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  if (!prefix.empty()) return std::string(prefix) + suffix;
  return "." + name + "." + suffix + ".tmp";
}

// Names the file in the detail of an error reported by a File method (which knows only its
// descriptor).
FileError withPath(const FileError& err, const std::filesystem::path& path) {
  return FileError(err.kind(), err.message(), err.detail() + " (" + path.native() + ")", err.systemCode());
}

// Opens with O_NONBLOCK (so that a pipe put in place of the file cannot block the open), checks
// that the handle is a regular file, then switches back to blocking I/O.
FileResult<File> openRegular(const std::filesystem::path& path, int flags, std::string_view failure) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return systemError(errno, failure, "open", path.native());
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError(errno, failure, "fstat", path.native());
  if (!S_ISREG(st.st_mode)) {
    return makeError(FileErrorKind::notRegular, failure, "open " + path.native() + ": not a regular file", 0);
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return systemError(errno, failure, "fcntl", path.native());
  }
  return file;
}

}  // namespace

// --- File -------------------------------------------------------------------------------------

FileResult<std::size_t> File::read(std::span<char> buffer) {
  if (!isOpen()) return makeError(FileErrorKind::io, kReadFailed, "read: file is closed", EBADF);
  for (;;) {
    const ssize_t n = ::read(fdOf(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return systemError(errno, kReadFailed, "read", "fd " + std::to_string(handle_));
  }
}

FileError File::write(std::string_view bytes) {
  if (!isOpen()) return makeError(FileErrorKind::io, kWriteFailed, "write: file is closed", EBADF);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fdOf(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(errno, kWriteFailed, "write", "fd " + std::to_string(handle_));
    }
    if (n == 0) return makeError(FileErrorKind::io, kWriteFailed, "write: no progress", 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FileError File::sync() {
  if (!isOpen()) return makeError(FileErrorKind::io, kWriteFailed, "fsync: file is closed", EBADF);
  if (::fsync(fdOf(handle_)) != 0) {
    return systemError(errno, kWriteFailed, "fsync", "fd " + std::to_string(handle_));
  }
  return {};
}

FileError File::seek(std::uint64_t offset) {
  if (!isOpen()) return makeError(FileErrorKind::io, kReadFailed, "lseek: file is closed", EBADF);
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return makeError(FileErrorKind::io, kReadFailed, "lseek: offset out of range", EINVAL);
  }
  if (::lseek(fdOf(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return systemError(errno, kReadFailed, "lseek", "fd " + std::to_string(handle_));
  }
  return {};
}

FileResult<FileInfo> File::stat() const {
  if (!isOpen()) return makeError(FileErrorKind::io, kReadFailed, "fstat: file is closed", EBADF);
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) != 0) {
    return systemError(errno, kReadFailed, "fstat", "fd " + std::to_string(handle_));
  }
  return infoFromStat(st);
}

FileError File::close() {
  if (!isOpen()) return {};
  const int fd = fdOf(std::exchange(handle_, kInvalid));
  // On Linux the descriptor is released even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) {
    return systemError(errno, kWriteFailed, "close", "fd " + std::to_string(fd));
  }
  return {};
}

// --- state files ------------------------------------------------------------------------------

FileError writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, std::string_view temporaryPrefix,
                          RenameDurability durability) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") {
    return makeError(FileErrorKind::invalidPath, kWriteFailed, "write " + path.native() + ": no file name", 0);
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The folder is opened once, so that the temporary file and the rename use the same folder
  // even if the path to it changes meanwhile.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return systemError(errno, kWriteFailed, "open", dir.native());
  File dirHandle(dirFd);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temporaryName(name, temporaryPrefix);
    fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return systemError(errno, kWriteFailed, "openat", (dir / tmp).native());
  }
  if (fd < 0) return systemError(EEXIST, kWriteFailed, "openat", (dir / tmp).native());

  File file(fd);
  FileError err = file.write(bytes);
  if (!err) err = file.sync();
  if (!err) err = file.close();
  if (!err && ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    err = systemError(errno, kWriteFailed, "renameat", path.native());
  }
  if (err) {
    (void)file.close();
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return withPath(err, path);
  }
  // Make the rename itself durable; the new contents are already on disk, so a failure here
  // does not undo the write, and only a caller that needs the certainty hears of it.
  if (::fsync(dirFd) != 0 && durability == RenameDurability::required) {
    return withPath(systemError(errno, kWriteFailed, "fsync", dir.native()), path);
  }
  return {};
}

FileError createExclusive(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return systemError(errno, kWriteFailed, "open", path.native());
  File file(fd);
  FileError err = file.write(bytes);
  if (!err) err = file.sync();
  if (!err) err = file.close();
  if (err) {
    (void)file.close();
    ::unlink(path.c_str());
    return withPath(err, path);
  }
  return {};
}

FileError createDirectories(const std::filesystem::path& path) {
  constexpr std::string_view kFailed = file_messages::kMkdirFailed;
  if (path.empty()) return makeError(FileErrorKind::invalidPath, kFailed, "mkdir: empty path", 0);
  std::filesystem::path prefix;
  for (const auto& part : path.lexically_normal()) {
    if (part.empty()) continue;  // the empty last element of a path with a trailing separator
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int mkdirErrno = errno;
    // Existing folders (also ones reached through a link, such as a linked home folder) are
    // fine; mkdir on an existing folder may report EEXIST, EACCES or EROFS depending on where.
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return makeError(FileErrorKind::notDirectory, kFailed, "mkdir " + prefix.native() + ": not a folder", ENOTDIR);
    }
    return systemError(mkdirErrno, kFailed, "mkdir", prefix.native());
  }
  return {};
}

FileError ensurePrivateDirectory(const std::filesystem::path& path) {
  constexpr std::string_view kFailed = file_messages::kMkdirFailed;
  if (FileError err = createDirectories(path)) return err;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // With O_DIRECTORY, a link is refused with ENOTDIR rather than ELOOP: tell the two apart.
    struct stat st {};
    if ((err == ENOTDIR || err == ELOOP) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return makeError(FileErrorKind::link, kFailed, "open " + path.native() + ": is a link", ELOOP);
    }
    return systemError(err, kFailed, "open", path.native());
  }
  File dir(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError(errno, kFailed, "fstat", path.native());
  if (st.st_uid != ::geteuid()) {
    return makeError(FileErrorKind::accessDenied, kFailed, "open " + path.native() + ": owned by another user", 0);
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    return systemError(errno, kFailed, "fchmod", path.native());
  }
  return {};
}

FileResult<File> openReadRegular(const std::filesystem::path& path) {
  return openRegular(path, O_RDONLY, kReadFailed);
}

namespace files_detail {

FileResult<File> openPrivateRegular(const std::filesystem::path& path) {
  auto file = openRegular(path, O_RDONLY, kReadFailed);
  if (!file) return file;
  const int fd = static_cast<int>(file->nativeHandle());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError(errno, kReadFailed, "fstat", path.native());
  // A key that someone else owns could have been planted, or be read by them at any time.
  if (st.st_uid != ::geteuid()) {
    return makeError(FileErrorKind::accessDenied, kReadFailed, "open " + path.native() + ": owned by another user", 0);
  }
  // Narrowed on the open file itself, so the file checked is the file read.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    return systemError(errno, kReadFailed, "fchmod", path.native());
  }
  return file;
}

}  // namespace files_detail

FileResult<File> openAppendRegular(const std::filesystem::path& path) {
  return openRegular(path, O_WRONLY | O_APPEND | O_CREAT, kOpenFailed);
}

FileError renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // renameat2 with RENAME_NOREPLACE checks and renames in one step, so nothing created at the
  // new name in between is ever replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return systemError(errno, file_messages::kRenameFailed, "renameat2", from.native() + " -> " + to.native());
  }
  return {};
}

FileError removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return systemError(errno, file_messages::kRemoveFailed, "unlink", path.native());
  return {};
}

}  // namespace zelt
