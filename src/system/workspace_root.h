// The confining workspace folder. WorkspaceRoot keeps an open handle to the folder and resolves
// every operation's path beneath that handle, so that no name the phone, the account center or
// the assistant supplies can reach a file outside the folder.
//
// Relative paths: UTF-8, "/" separated, e.g. "AI-结果-20260101-120000-0123abcd/文件清单.csv".
// The single path "." names the workspace folder itself (for stat and list). Refused with kind
// invalidPath: the empty path, absolute paths, a leading, trailing or doubled "/", "." or ".."
// components anywhere else, and NUL characters. On Linux a backslash is an ordinary character
// of a name ("a\b" is one file called a\b); on Windows backslashes, ":" (drive letters and data
// streams), the characters <>"|?* and control characters are refused.
//
// Links: no operation follows a link anywhere inside the workspace, not even one pointing to
// another place inside it. A link on the way to the last component fails with kind link; a link
// as the last component is reported by stat and list as FileType::symlink, refused by openRead,
// openFolder and list (kind link), makes createFile, createFolder and mkdir fail with kind
// exists, and is removed itself (never its target) by remove, removeTree and removeIfSame.
// Types are checked on the opened handle, so a file swapped for a link after an earlier stat is
// still refused.
//
// What the handle does not guard against: another process of the same user moving a folder out
// of the workspace while an operation is inside it. The threat is a hostile name, not a hostile
// local user who can write both places anyway.
//
// Operations are const and may run from several threads at once; open and close must not race
// with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "system/files.h"

namespace zelt {

struct DirEntry {
  std::string name;  // the entry's own name (UTF-8 on Windows; the raw bytes on Linux)
  FileInfo info;     // as seen without following links; type unknown when it vanished
};

// The identity of a file or folder: it stays with the entry when the entry is renamed, and an
// entry that takes the name afterwards has another one. Linux: device and inode; Windows: the
// volume serial number and the 128-bit file id.
struct FileId {
  std::uint64_t volume = 0;
  std::array<std::uint8_t, 16> file{};
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The identity of an open file or folder.
FileResult<FileId> fileIdOf(const File& file);

class WorkspaceRoot {
public:
  // An unopened root; every operation fails until one is opened.
  WorkspaceRoot() = default;
  // Opens an existing folder (it is not created) and keeps the handle. The path is made absolute
  // and cleaned; the folder itself may be reached through links (the user chose it).
  static FileResult<WorkspaceRoot> open(const std::filesystem::path& folder);

  WorkspaceRoot(WorkspaceRoot&& other) noexcept;
  WorkspaceRoot& operator=(WorkspaceRoot&& other) noexcept;
  WorkspaceRoot(const WorkspaceRoot&) = delete;
  WorkspaceRoot& operator=(const WorkspaceRoot&) = delete;
  ~WorkspaceRoot();

  bool isOpen() const noexcept { return handle_ != File::kInvalid; }
  // The absolute, cleaned folder path given to open (no trailing separator).
  const std::filesystem::path& path() const noexcept { return path_; }
  // Closes the handle; the root is unopened afterwards.
  void close() noexcept;

  // Looks at rel without following it: a link is reported as FileType::symlink.
  FileResult<FileInfo> stat(std::string_view rel) const;
  // What list() finds out about each entry.
  enum class ListDetail {
    full,  // everything FileInfo holds
    // The type and the hidden/system flags; size and times may be left zero. On Linux the
    // folder listing itself gives the type, so only entries of an unknown type are looked at
    // (Windows' listing gives everything at once).
    type,
  };
  // The entries of the folder rel ("." for the workspace itself) in the order the file system
  // returns them, without "." and "..", at most maxEntries of them. Each entry is looked at
  // without following links.
  FileResult<std::vector<DirEntry>> list(std::string_view rel,
                                         std::size_t maxEntries = std::numeric_limits<std::size_t>::max(),
                                         ListDetail detail = ListDetail::full) const;
  // Opens a regular file for reading; anything else fails (link: kind link, folder or device:
  // kind notRegular).
  FileResult<File> openRead(std::string_view rel) const;
  // Creates a new file with mode 0600 for writing; fails with kind exists when anything, even a
  // dangling link, is there.
  FileResult<File> createFile(std::string_view rel) const;
  // Creates one folder with mode 0700 (its parent must exist). When existingOk is true, an
  // existing real folder (not a link to one) is accepted.
  FileError mkdir(std::string_view rel, bool existingOk = false) const;
  // Removes one file, link or empty folder (kind notEmpty for a folder with entries).
  FileError remove(std::string_view rel) const;
  // Removes rel and, when it is a folder, everything inside it, without following any link.
  // Nothing there is not an error.
  FileError removeTree(std::string_view rel) const;
  // Opens the folder rel as a confining root of its own; its path() is this path() joined
  // with rel.
  FileResult<WorkspaceRoot> openFolder(std::string_view rel) const;
  // Creates one new folder with mode 0700 (its parent must exist) and opens it as a confining
  // root of its own. Anything already there, even a dangling link, fails with kind exists. On
  // Windows the folder is created and opened in one step; on Linux it is opened right after,
  // without following a link, so a swap in between fails rather than being followed.
  FileResult<WorkspaceRoot> createFolder(std::string_view rel) const;
  // The identity of the folder itself (for removeIfSame on it from the folder above).
  FileResult<FileId> id() const;
  // Removes the file, link or empty folder rel only while it is still the entry with identity
  // id: for clean-ups that must remove what they created and nothing that took its place. Kind
  // notFound when nothing is there, kind exists ("已被其他文件替换") when another entry holds the
  // name, kind notEmpty for a folder that still has entries. Windows checks and deletes through
  // one handle; Linux looks at the name and then unlinks it, so an entry swapped in within that
  // moment by another process of the user could go instead (a link is still only removed
  // itself, never what it points to).
  FileError removeIfSame(std::string_view rel, const FileId& id) const;

private:
  WorkspaceRoot(std::intptr_t handle, std::filesystem::path path) noexcept
      : handle_(handle), path_(std::move(path)) {}

  std::intptr_t handle_ = File::kInvalid;
  std::filesystem::path path_;
};

namespace workspace_detail {
// Splits a relative path into its names, applying the rules above that hold on every platform.
// "." gives no names. Platform code adds its own name checks.
FileResult<std::vector<std::string>> splitRelative(std::string_view rel);

// Linux: whether the kernel's openat2 resolver is used (true, the default when the kernel has
// it) or the component-by-component walk. Tests switch it to cover both; it has no effect on
// other platforms. Not meant to be changed while operations run.
void setKernelResolverEnabled(bool enabled) noexcept;
bool kernelResolverEnabled() noexcept;
}  // namespace workspace_detail

}  // namespace zelt
