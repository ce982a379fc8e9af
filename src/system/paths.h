// The user's folders and the process environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zelt {

// The user's home folder (Linux: $HOME; Windows: the profile folder). Error
// "无法确定用户主目录" when it cannot be determined.
Result<std::filesystem::path> homeDirectory();

// Where per-user settings belong (Linux: $XDG_CONFIG_HOME, else ~/.config; Windows: the roaming
// AppData folder). Error "无法确定用户配置目录" when it cannot be determined.
Result<std::filesystem::path> configDirectory();

// Where per-user caches belong (Linux: $XDG_CACHE_HOME, else ~/.cache; Windows: the local
// AppData folder). Error "无法确定用户缓存目录" when it cannot be determined.
Result<std::filesystem::path> cacheDirectory();

// A variable of the process environment as UTF-8; nullopt when it is not set (a variable set to
// the empty text gives an empty string).
std::optional<std::string> getEnv(std::string_view name);

// The full path of this process's executable file (Linux: /proc/self/exe; Windows: the module
// file name, however long); empty when the system does not say.
std::filesystem::path currentExecutable();

}  // namespace zelt
