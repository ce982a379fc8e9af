// Reading a state file of the program's own ("cloud.json", the chat receipt, "execution.json").
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "system/files.h"

namespace zelt {

// The file's text; none when it does not exist. A link, something other than a regular file or a
// file over maxBytes fails with `invalid` (the file's own message: it is never followed or read,
// and is left in place for inspection); other failures are passed on unchanged.
inline Result<std::optional<std::string>> readStateFile(const std::filesystem::path& path, std::size_t maxBytes,
                                                        std::string_view invalid) {
  FileResult<std::string> text = readRegularFile(path, maxBytes);
  if (text) return std::optional<std::string>(std::move(*text));
  switch (text.kind()) {
    case FileErrorKind::notFound:
      return std::optional<std::string>();
    case FileErrorKind::link:
    case FileErrorKind::notRegular:
    case FileErrorKind::tooLarge:
      return Error(invalid);
    default:
      return Error(text.error());
  }
}

}  // namespace zelt
