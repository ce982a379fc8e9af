// The application list's file facts on POSIX systems: lstat for each entry, so that symbolic
// links are seen as links and never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "desktop/applications.h"
#include "system/files.h"
#include "system/paths.h"

namespace zelt {
namespace {

constexpr std::size_t kIniLimit = 64 * 1024;

SystemTime modifiedOf(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

class PosixApplicationFiles final : public ApplicationFiles {
public:
  std::string environment(std::string_view name) override { return getEnv(name).value_or(""); }

  std::optional<std::vector<FolderEntry>> entries(const std::string& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return std::nullopt;
    }
    std::vector<FolderEntry> list;
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      // A name without an exact UTF-8 form could not be asked for by name: not reported.
      if (!validUtf8(name)) continue;
      FolderEntry entry;
      entry.name = std::string(name);
      struct stat st {};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.factsRead = false;
      } else {
        entry.directory = S_ISDIR(st.st_mode);
        entry.link = S_ISLNK(st.st_mode);
        entry.regular = S_ISREG(st.st_mode);
        entry.size = static_cast<std::int64_t>(st.st_size);
        entry.modified = modifiedOf(st);
      }
      list.push_back(std::move(entry));
    }
    ::closedir(dir);
    return list;
  }

  bool regularFile(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  std::map<std::string, std::string> localizedNames(const std::string& folder) override {
    FileResult<std::string> bytes = readRegularFile(pathFromUtf8(folder + "/desktop.ini"), kIniLimit);
    if (!bytes) return {};
    std::map<std::string, std::string> names = parseLocalizedFileNames(*bytes);
    // Indirect strings ("@file,-id") name resources of Windows modules: none can be read here.
    std::erase_if(names, [](const auto& entry) { return entry.second.starts_with('@'); });
    return names;
  }

  char separator() const override { return '/'; }
};

}  // namespace

std::unique_ptr<ApplicationFiles> systemApplicationFiles() { return std::make_unique<PosixApplicationFiles>(); }

}  // namespace zelt
