// Portable parts of the file helpers: error messages and reading built on File::read.
#include "core/files.h"

#include <algorithm>
#include <limits>

namespace zelt {

namespace files_detail {

FileError makeError(FileErrorKind kind, std::string_view failureMessage, std::string detail,
                    int systemCode) {
  std::string message;
  switch (kind) {
    case FileErrorKind::notFound: message = "文件不存在"; break;
    case FileErrorKind::exists: message = "文件已存在"; break;
    case FileErrorKind::notRegular: message = "不是普通文件"; break;
    case FileErrorKind::notDirectory: message = "不是文件夹"; break;
    case FileErrorKind::link: message = "不允许使用链接"; break;
    case FileErrorKind::tooLarge: message = "文件过大"; break;
    case FileErrorKind::invalidPath: message = "路径无效"; break;
    case FileErrorKind::notEmpty: message = "文件夹不为空"; break;
    case FileErrorKind::accessDenied: message = "没有访问权限"; break;
    case FileErrorKind::none:  // a caller bug; still a failure rather than a silent success
    case FileErrorKind::io: message = std::string(failureMessage); break;
  }
  if (kind == FileErrorKind::none) kind = FileErrorKind::io;
  return FileError(kind, std::move(message), std::move(detail), systemCode);
}

}  // namespace files_detail

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

File::~File() { (void)close(); }

FileResult<std::string> File::readUpTo(std::size_t maxBytes) {
  std::string out;
  char buffer[65536];
  while (out.size() < maxBytes) {
    const std::size_t want = std::min(sizeof buffer, maxBytes - out.size());
    auto got = read(std::span<char>(buffer, want));
    if (!got) return got.error();
    if (*got == 0) break;
    out.append(buffer, *got);
  }
  return out;
}

namespace {

FileResult<std::string> readWhole(FileResult<File> file, const std::filesystem::path& path, std::size_t maxBytes) {
  if (!file) return file.error();
  // One byte more than allowed tells an overlong file from one of exactly maxBytes.
  const std::size_t limit = maxBytes == std::numeric_limits<std::size_t>::max() ? maxBytes : maxBytes + 1;
  auto bytes = file->readUpTo(limit);
  if (!bytes) return bytes.error();
  if (bytes->size() > maxBytes) {
    return files_detail::makeError(FileErrorKind::tooLarge, "无法读取文件",
                                   "read " + path.string() + ": longer than " +
                                       std::to_string(maxBytes) + " bytes",
                                   0);
  }
  return std::move(bytes).value();
}

}  // namespace

FileResult<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  return readWhole(openReadRegular(path), path, maxBytes);
}

FileResult<std::string> readPrivateFile(const std::filesystem::path& path, std::size_t maxBytes) {
  return readWhole(files_detail::openPrivateRegular(path), path, maxBytes);
}

}  // namespace zelt
