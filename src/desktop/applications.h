// The applications the assistant may start: eight built-in entries, the shortcuts of the Start
// menus and desktops, and a few well-known programs at their usual install paths.
//
// The list is made over ApplicationFiles, the few file facts it needs: the environment variables
// that name the folders, one folder's entries with what each is, whether a path is a regular file,
// and the names Windows shows for the shortcuts of a folder. systemApplicationFiles() reads this
// system; tests give a temporary tree and their own variables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "desktop/backend.h"

namespace zelt {

// One entry of a folder, as the walk needs it. A link is any entry that redirects elsewhere
// (Windows: every reparse point, so junctions too); it is never walked into or listed.
struct FolderEntry {
  std::string name;  // UTF-8; entries whose name has no exact UTF-8 form are not reported at all
  bool directory = false;
  bool link = false;
  bool regular = false;       // a regular file (not a device, pipe or socket)
  bool factsRead = true;      // its size and time could be read
  std::int64_t size = 0;
  SystemTime modified{};
};

class ApplicationFiles {
public:
  virtual ~ApplicationFiles() = default;

  // The variable's value, empty when unset.
  virtual std::string environment(std::string_view name) = 0;
  // The entries of a folder (any order: the walk sorts them); none when it cannot be read.
  virtual std::optional<std::vector<FolderEntry>> entries(const std::string& folder) = 0;
  // Whether the path names a regular file (links followed).
  virtual bool regularFile(const std::string& path) = 0;
  // The folder's localised shortcut names ("desktop.ini", section [LocalizedFileNames]) with
  // every indirect string resolved, keyed by the file name folded to lower case; entries that
  // cannot be resolved are left out.
  virtual std::map<std::string, std::string> localizedNames(const std::string& folder) = 0;
  // The path separator of this system's paths ('\\' on Windows).
  virtual char separator() const = 0;
};

// This system's files (Windows: the Win32 file calls, so that reparse points and names that
// are not valid UTF-16 are seen as they are; elsewhere POSIX).
std::unique_ptr<ApplicationFiles> systemApplicationFiles();

// The raw list: built-ins first, then the shortcuts of the four roots (APPDATA's and
// ProgramData's Start menu programs, USERPROFILE's and PUBLIC's desktop) walked in lexical order
// (at most 5000 entries visited over all roots, at most 500 entries in the list), then the
// well-known programs not hidden by an entry of the same name; sorted stably by the name folded
// to lower case. Never fails.
std::vector<DesktopApplication> listApplications(ApplicationFiles& files);

// The names of a "desktop.ini" file's [LocalizedFileNames] section, keyed by the file name
// folded to lower case. Reads UTF-16LE (with its byte-order mark, as Windows writes the file)
// and UTF-8; comments, other sections and malformed lines are ignored, and so are keys and
// values that are empty after trimming. Values are returned as written ("@" strings unresolved).
std::map<std::string, std::string> parseLocalizedFileNames(std::string_view bytes);

// The built-in entries' names and paths, in their order.
struct BuiltinApplication {
  std::string_view name;
  std::string_view path;
};
extern const BuiltinApplication kBuiltinApplications[8];

}  // namespace zelt
