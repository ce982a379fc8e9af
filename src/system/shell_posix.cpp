// Linux stand-ins for the desktop helpers: standard error for the message box, xdg-open for the
// browser and the file manager.
#include "system/shell.h"

#include <cstdio>
#include <optional>

#include "system/process.h"

namespace zelt {
namespace {

// Starts xdg-open with one argument, or fails with missing when it is not installed.
Error startXdgOpen(std::string argument, const char* missing) {
  std::optional<std::filesystem::path> opener = findExecutable("xdg-open");
  if (!opener) return Error(missing);
  return startDetached(*opener, {std::move(argument)});
}

}  // namespace

void showError(std::string_view message) {
  std::string line(kMessageCaption);
  line += "：";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Error openURL(const std::string& address) {
  // xdg-open takes an argument with a leading dash for one of its options; no address starts
  // with one.
  if (address.empty() || address.front() == '-') return Error("无法打开浏览器");
  return startXdgOpen(address, "无法打开浏览器");
}

Error openFolder(const std::filesystem::path& folder) {
  std::string argument = folder.string();
  if (argument.empty()) return Error("无法打开文件夹");
  // A relative folder whose name starts with a dash is passed so that it cannot read as an option.
  if (argument.front() == '-') argument.insert(0, "./");
  return startXdgOpen(std::move(argument), "无法打开文件夹");
}

}  // namespace zelt
