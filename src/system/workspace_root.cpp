// Portable parts of the confining workspace folder: relative path rules and the switch between
// the kernel resolver and the walk.
#include "system/workspace_root.h"

#include <atomic>

namespace zelt {

namespace workspace_detail {

namespace {
std::atomic<bool> kernelResolver{true};
}

FileResult<std::vector<std::string>> splitRelative(std::string_view rel) {
  auto refuse = [&](std::string_view why) {
    return files_detail::makeError(FileErrorKind::invalidPath, "路径无效",
                                   "workspace path \"" + std::string(rel) + "\": " + std::string(why), 0);
  };
  if (rel.empty()) return refuse("empty");
  if (rel.find('\0') != std::string_view::npos) return refuse("contains NUL");
  if (rel == ".") return std::vector<std::string>{};
  if (rel.front() == '/') return refuse("absolute");
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view name =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty name comes from a doubled or trailing "/"; a trailing "/" would otherwise make
    // the system resolve the last name as a folder, following a link there.
    if (name.empty()) return refuse("empty name");
    if (name == "." || name == "..") return refuse("dot name");
    names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return names;
}

void setKernelResolverEnabled(bool enabled) noexcept { kernelResolver.store(enabled); }
bool kernelResolverEnabled() noexcept { return kernelResolver.load(); }

}  // namespace workspace_detail

WorkspaceRoot::WorkspaceRoot(WorkspaceRoot&& other) noexcept
    : handle_(std::exchange(other.handle_, File::kInvalid)), path_(std::move(other.path_)) {
  other.path_.clear();
}

WorkspaceRoot& WorkspaceRoot::operator=(WorkspaceRoot&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, File::kInvalid);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

WorkspaceRoot::~WorkspaceRoot() { close(); }

}  // namespace zelt
