// Linux implementation of the confining workspace folder.
//
// Every path is split into names (workspace_root.cpp refuses "..", "." and absolute paths). The
// folders on the way to the last name are opened beneath the root descriptor with openat2 and
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, which makes the kernel refuse
// any link on the way; where the kernel lacks openat2 (ENOSYS) they are opened one at a time
// with openat(O_NOFOLLOW | O_DIRECTORY), each relative to the previous descriptor. The last name
// is then handled with an *at call relative to its folder's descriptor that does not follow a
// link either (O_NOFOLLOW, AT_SYMLINK_NOFOLLOW, mkdirat, unlinkat), and types are checked with
// fstat on the opened descriptor.
#include "system/workspace_root.h"
#include "system/file_messages.h"
#include "system/stat_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

namespace zelt {

namespace {

using namespace file_messages;

using files_detail::makeError;
using files_detail::systemError;
using workspace_detail::splitRelative;


// Folders nested deeper than this are not removed by removeTree (each level holds a descriptor).
constexpr int kMaxTreeDepth = 128;

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

// A folder descriptor that is either borrowed (the root's) or owned.
struct Dir {
  int fd = -1;
  Fd owned;
};

std::string joinNames(const std::vector<std::string>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out;
}

FileError closedError(std::string_view failure) {
  return makeError(FileErrorKind::io, failure, "workspace folder is not open", EBADF);
}

FileError linkError(std::string_view failure, std::string_view what) {
  return makeError(FileErrorKind::link, failure, std::string(what) + ": is a link", ELOOP);
}

// openat2 with the kernel's confinement. Returns -1 with errno set; ENOSYS when the kernel does
// not have the call.
int openBeneathKernel(int root, const std::string& rel, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a concurrent rename disturbed the resolution; the kernel asks for a retry.
    if ((errno == EAGAIN || errno == EINTR) && attempt < 16) continue;
    return -1;
  }
}

// Opens the folder made of the first count names beneath root without following any link.
// flags is O_PATH (a folder used only as the base of *at calls) or O_RDONLY (to be read).
FileResult<Dir> openFolderBeneath(int root, const std::vector<std::string>& names, std::size_t count,
                                  int flags, std::string_view failure) {
  Dir dir;
  if (count == 0 && flags == O_PATH) {
    dir.fd = root;
    return dir;
  }
  if (count == 0) {
    // A descriptor of its own for reading the root folder (fdopendir takes it over).
    const int fd = ::openat(root, ".", flags | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return systemError(errno, failure, "openat", ".");
    dir.owned = Fd(fd);
    dir.fd = fd;
    return dir;
  }

  const std::string rel = joinNames(names, count);
  if (workspace_detail::kernelResolverEnabled()) {
    const int fd = openBeneathKernel(root, rel, flags | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      dir.owned = Fd(fd);
      dir.fd = fd;
      return dir;
    }
    if (errno != ENOSYS) return systemError(errno, failure, "openat2", rel);
    // This kernel has no openat2: walk from now on.
    workspace_detail::setKernelResolverEnabled(false);
  }

  // The walk: one name at a time, never following a link. O_PATH with O_NOFOLLOW opens a link
  // itself rather than failing, and O_DIRECTORY then refuses it with ENOTDIR; look again to
  // report it as the link it is.
  int current = root;
  Fd held;
  for (std::size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    const int stepFlags = (last ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(current, names[i].c_str(), stepFlags);
    if (fd < 0) {
      const int err = errno;
      const std::string what = joinNames(names, i + 1);
      struct stat st {};
      if ((err == ENOTDIR || err == ELOOP) &&
          ::fstatat(current, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return linkError(failure, what);
      }
      return systemError(err, failure, "openat", what);
    }
    held = Fd(fd);
    current = fd;
  }
  dir.owned = std::move(held);
  dir.fd = current;
  return dir;
}

struct Leaf {
  Dir parent;
  std::string name;
};

// Splits rel and opens the folder holding its last name. rel must name something below the
// root (not "." itself).
FileResult<Leaf> openParent(std::intptr_t root, std::string_view rel, std::string_view failure) {
  if (root == File::kInvalid) return closedError(failure);
  auto names = splitRelative(rel);
  if (!names) return names.error();
  if (names->empty()) {
    return makeError(FileErrorKind::invalidPath, failure, "workspace path \".\": needs a name", 0);
  }
  auto parent = openFolderBeneath(static_cast<int>(root), *names, names->size() - 1, O_PATH, failure);
  if (!parent) return parent.error();
  return Leaf{std::move(*parent), std::move(names->back())};
}

// Removes name inside the folder dirFd and, when it is a folder, all it holds. Links are removed
// themselves; a folder is entered only through a descriptor opened with O_NOFOLLOW.
FileError removeEntry(int dirFd, const std::string& name, const std::string& what, int depth) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) return {};
      if (err != ENOTDIR && err != ELOOP) return systemError(err, kRemoveFailed, "openat", what);
      // Not a folder (a file, a link, a pipe ...): remove the entry itself.
      if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
      if (errno == EISDIR) continue;  // replaced by a folder meanwhile: look again
      return systemError(errno, kRemoveFailed, "unlinkat", what);
    }
    if (depth >= kMaxTreeDepth) {
      ::close(fd);
      return makeError(FileErrorKind::io, kRemoveFailed, what + ": folders nested too deeply", 0);
    }
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      const int err = errno;
      ::close(fd);
      return systemError(err, kRemoveFailed, "fdopendir", what);
    }
    // Collect the names first: removing entries while reading the folder may skip some.
    std::vector<std::string> children;
    int readErr = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        readErr = errno;
        break;
      }
      const std::string_view child = entry->d_name;
      if (child == "." || child == "..") continue;
      children.emplace_back(child);
    }
    FileError err;
    if (readErr != 0) err = systemError(readErr, kRemoveFailed, "readdir", what);
    for (const auto& child : children) {
      if (err) break;
      err = removeEntry(::dirfd(stream), child, what + "/" + child, depth + 1);
    }
    ::closedir(stream);
    if (err) return err;
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    if (errno == ENOTDIR) continue;  // replaced by a file or link meanwhile: look again
    return systemError(errno, kRemoveFailed, "unlinkat", what);
  }
  return makeError(FileErrorKind::io, kRemoveFailed, what + ": keeps changing while being removed", 0);
}

FileId idFromStat(const struct stat& st) {
  FileId id;
  id.volume = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  for (std::size_t i = 0; i < sizeof inode; ++i) id.file[i] = static_cast<std::uint8_t>(inode >> (8 * i));
  return id;
}

}  // namespace

FileResult<FileId> fileIdOf(const File& file) {
  if (!file.isOpen()) return makeError(FileErrorKind::io, kStatFailed, "fstat: file is closed", EBADF);
  struct stat st {};
  if (::fstat(static_cast<int>(file.nativeHandle()), &st) != 0) {
    return systemError(errno, kStatFailed, "fstat", "fd " + std::to_string(file.nativeHandle()));
  }
  return idFromStat(st);
}

FileResult<WorkspaceRoot> WorkspaceRoot::open(const std::filesystem::path& folder) {
  if (folder.empty()) {
    return makeError(FileErrorKind::invalidPath, kOpenFolderFailed, "open workspace: empty path", 0);
  }
  std::error_code ec;
  std::filesystem::path clean = std::filesystem::absolute(folder, ec);
  if (ec) return systemError(ec.value(), kOpenFolderFailed, "absolute", folder.native());
  clean = clean.lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  const int fd = ::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError(errno, kOpenFolderFailed, "open", clean.native());
  return WorkspaceRoot(fd, std::move(clean));
}

void WorkspaceRoot::close() noexcept {
  if (handle_ != File::kInvalid) ::close(static_cast<int>(std::exchange(handle_, File::kInvalid)));
}

namespace {

// A name of the top level that the path rules accept as it is: no "/" or NUL, not "." or "..",
// and short enough to be a name on any file system here (longer ones take the general path and
// its error).
bool plainTopName(std::string_view rel) {
  return !rel.empty() && rel.size() <= NAME_MAX && rel != "." && rel != ".." &&
         rel.find('/') == std::string_view::npos && rel.find('\0') == std::string_view::npos;
}

}  // namespace

FileResult<FileInfo> WorkspaceRoot::stat(std::string_view rel) const {
  if (!isOpen()) return closedError(kStatFailed);
  struct stat st {};
  // The file tasks look at every file of the top level by its name, twice per task: such a name
  // goes straight to the root's descriptor, without splitting the path into a list of names.
  if (plainTopName(rel)) {
    char name[NAME_MAX + 1];
    std::memcpy(name, rel.data(), rel.size());
    name[rel.size()] = '\0';
    if (::fstatat(static_cast<int>(handle_), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return systemError(errno, kStatFailed, "fstatat", rel);
    }
    return infoFromStat(st);
  }
  auto names = splitRelative(rel);
  if (!names) return names.error();
  if (names->empty()) {
    if (::fstat(static_cast<int>(handle_), &st) != 0) return systemError(errno, kStatFailed, "fstat", ".");
    return infoFromStat(st);
  }
  auto leaf = openParent(handle_, rel, kStatFailed);
  if (!leaf) return leaf.error();
  if (::fstatat(leaf->parent.fd, leaf->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return systemError(errno, kStatFailed, "fstatat", rel);
  }
  return infoFromStat(st);
}

namespace {

// The type a folder listing gives, when it gives one (some file systems say DT_UNKNOWN).
std::optional<FileType> typeOfDirent(unsigned char type) {
  switch (type) {
    case DT_REG: return FileType::regular;
    case DT_DIR: return FileType::directory;
    case DT_LNK: return FileType::symlink;
    case DT_UNKNOWN: return std::nullopt;
    default: return FileType::other;
  }
}

}  // namespace

FileResult<std::vector<DirEntry>> WorkspaceRoot::list(std::string_view rel, std::size_t maxEntries,
                                                     ListDetail detail) const {
  if (!isOpen()) return closedError(kListFailed);
  auto names = splitRelative(rel);
  if (!names) return names.error();
  auto dir = openFolderBeneath(static_cast<int>(handle_), *names, names->size(), O_RDONLY, kListFailed);
  if (!dir) return dir.error();
  DIR* stream = ::fdopendir(dir->fd);
  if (stream == nullptr) return systemError(errno, kListFailed, "fdopendir", rel);
  dir->owned.release();  // the stream owns it now
  std::vector<DirEntry> entries;
  while (entries.size() < maxEntries) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int err = errno;
      if (err == 0) break;
      ::closedir(stream);
      return systemError(err, kListFailed, "readdir", rel);
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry item;
    item.name = std::string(name);
    if (detail == ListDetail::type) {
      if (const auto type = typeOfDirent(entry->d_type)) {
        item.info.type = *type;
        entries.push_back(std::move(item));
        continue;
      }
    }
    struct stat st {};
    // An entry removed since readdir saw it keeps type unknown.
    if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) item.info = infoFromStat(st);
    entries.push_back(std::move(item));
  }
  ::closedir(stream);
  return entries;
}

FileResult<File> WorkspaceRoot::openRead(std::string_view rel) const {
  auto leaf = openParent(handle_, rel, kReadFailed);
  if (!leaf) return leaf.error();
  // O_NONBLOCK keeps a pipe in the file's place from blocking the open.
  const int fd = ::openat(leaf->parent.fd, leaf->name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return systemError(errno, kReadFailed, "openat", rel);
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError(errno, kReadFailed, "fstat", rel);
  if (!S_ISREG(st.st_mode)) {
    return makeError(FileErrorKind::notRegular, kReadFailed, std::string(rel) + ": not a regular file", 0);
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return systemError(errno, kReadFailed, "fcntl", rel);
  return file;
}

FileResult<File> WorkspaceRoot::createFile(std::string_view rel) const {
  auto leaf = openParent(handle_, rel, kCreateFailed);
  if (!leaf) return leaf.error();
  // O_EXCL never follows a link: a dangling one makes this fail with EEXIST.
  const int fd = ::openat(leaf->parent.fd, leaf->name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return systemError(errno, kCreateFailed, "openat", rel);
  return File(fd);
}

FileError WorkspaceRoot::mkdir(std::string_view rel, bool existingOk) const {
  auto leaf = openParent(handle_, rel, kMkdirFailed);
  if (!leaf) return leaf.error();
  if (::mkdirat(leaf->parent.fd, leaf->name.c_str(), 0700) == 0) return {};
  const int err = errno;
  if (err == EEXIST && existingOk) {
    struct stat st {};
    if (::fstatat(leaf->parent.fd, leaf->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
  }
  return systemError(err, kMkdirFailed, "mkdirat", rel);
}

FileError WorkspaceRoot::remove(std::string_view rel) const {
  auto leaf = openParent(handle_, rel, kRemoveFailed);
  if (!leaf) return leaf.error();
  const int parent = leaf->parent.fd;
  const char* name = leaf->name.c_str();
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return systemError(errno, kRemoveFailed, "fstatat", rel);
  int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(parent, name, flags) == 0) return {};
  // Replaced by the other kind meanwhile: neither call follows a link, so try the other one.
  if (errno == EISDIR || errno == ENOTDIR) {
    flags = flags == 0 ? AT_REMOVEDIR : 0;
    if (::unlinkat(parent, name, flags) == 0) return {};
  }
  const int err = errno == EEXIST ? ENOTEMPTY : errno;
  return systemError(err, kRemoveFailed, "unlinkat", rel);
}

FileError WorkspaceRoot::removeTree(std::string_view rel) const {
  auto leaf = openParent(handle_, rel, kRemoveFailed);
  if (!leaf) {
    // A folder on the way that does not exist: nothing to remove.
    return leaf.kind() == FileErrorKind::notFound ? FileError() : leaf.error();
  }
  return removeEntry(leaf->parent.fd, leaf->name, std::string(rel), 0);
}

FileResult<WorkspaceRoot> WorkspaceRoot::openFolder(std::string_view rel) const {
  if (!isOpen()) return closedError(kOpenFolderFailed);
  auto names = splitRelative(rel);
  if (!names) return names.error();
  auto dir = openFolderBeneath(static_cast<int>(handle_), *names, names->size(), O_RDONLY, kOpenFolderFailed);
  if (!dir) return dir.error();
  std::filesystem::path sub = path_;
  for (const auto& name : *names) sub /= name;
  const int fd = dir->owned.release();
  return WorkspaceRoot(fd, std::move(sub));
}

FileResult<WorkspaceRoot> WorkspaceRoot::createFolder(std::string_view rel) const {
  auto leaf = openParent(handle_, rel, kMkdirFailed);
  if (!leaf) return leaf.error();
  // mkdirat never follows a link at the name: anything there, a dangling link too, is EEXIST.
  if (::mkdirat(leaf->parent.fd, leaf->name.c_str(), 0700) != 0) return systemError(errno, kMkdirFailed, "mkdirat", rel);
  const int fd = ::openat(leaf->parent.fd, leaf->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return linkError(kMkdirFailed, rel);
    return systemError(err, kMkdirFailed, "openat", rel);
  }
  std::filesystem::path sub = path_;
  auto names = splitRelative(rel);
  for (const auto& name : *names) sub /= name;
  return WorkspaceRoot(fd, std::move(sub));
}

FileResult<FileId> WorkspaceRoot::id() const {
  if (!isOpen()) return closedError(kStatFailed);
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return systemError(errno, kStatFailed, "fstat", ".");
  return idFromStat(st);
}

FileError WorkspaceRoot::removeIfSame(std::string_view rel, const FileId& id) const {
  auto leaf = openParent(handle_, rel, kRemoveFailed);
  if (!leaf) return leaf.error();
  const int parent = leaf->parent.fd;
  const char* name = leaf->name.c_str();
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return systemError(errno, kRemoveFailed, "fstatat", rel);
  if (idFromStat(st) != id) {
    return FileError(FileErrorKind::exists, std::string(file_messages::kReplaced), std::string(rel) + ": another entry holds the name");
  }
  // Neither form follows a link; a folder that is not empty stays.
  if (::unlinkat(parent, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) return {};
  const int err = errno == EEXIST ? ENOTEMPTY : errno;
  return systemError(err, kRemoveFailed, "unlinkat", rel);
}

}  // namespace zelt
