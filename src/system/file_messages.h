// The fixed messages of file failures that both platform implementations of files.h and
// workspace_root.h give (what the user reads; the system's own text goes into the detail).
#pragma once

#include <string_view>

namespace zelt::file_messages {

inline constexpr std::string_view kOpenFailed = "无法打开文件";
inline constexpr std::string_view kReadFailed = "无法读取文件";
inline constexpr std::string_view kWriteFailed = "无法写入文件";
inline constexpr std::string_view kCreateFailed = "无法创建文件";
inline constexpr std::string_view kRemoveFailed = "无法删除文件";
inline constexpr std::string_view kStatFailed = "无法读取文件信息";
inline constexpr std::string_view kOpenFolderFailed = "无法打开文件夹";
inline constexpr std::string_view kListFailed = "无法读取文件夹";
inline constexpr std::string_view kMkdirFailed = "无法创建文件夹";
inline constexpr std::string_view kRenameFailed = "无法重命名文件";
inline constexpr std::string_view kReplaced = "已被其他文件替换";

}  // namespace zelt::file_messages
