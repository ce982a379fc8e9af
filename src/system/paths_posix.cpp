// The user's folders on Linux, from the environment as the XDG base directory rules say.
#include "system/paths.h"

#include <cstdlib>

namespace zelt {
namespace {

// An XDG variable counts only when it holds an absolute path; a relative one is ignored.
std::optional<std::filesystem::path> xdgDirectory(const char* variable) {
  std::optional<std::string> value = getEnv(variable);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

Result<std::filesystem::path> underHome(const char* xdgVariable, const char* fallback, const char* failure) {
  if (auto dir = xdgDirectory(xdgVariable)) return *dir;
  Result<std::filesystem::path> home = homeDirectory();
  if (!home) return Error(failure);
  return *home / fallback;
}

}  // namespace

std::optional<std::string> getEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::filesystem::path> homeDirectory() {
  std::optional<std::string> home = getEnv("HOME");
  if (!home || home->empty()) return Error("无法确定用户主目录");
  return std::filesystem::path(*home);
}

Result<std::filesystem::path> configDirectory() {
  return underHome("XDG_CONFIG_HOME", ".config", "无法确定用户配置目录");
}

Result<std::filesystem::path> cacheDirectory() {
  return underHome("XDG_CACHE_HOME", ".cache", "无法确定用户缓存目录");
}

std::filesystem::path currentExecutable() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace zelt
