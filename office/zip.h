// The zip container of the Office Open XML packages.
//
// A small writer on zlib rather than a general zip library, because the packages must come out
// byte for byte the same for equal input: entries in ascending byte order of their names, each
// compressed with Deflate, with zero date and time fields, no extra fields, no comments and no
// data descriptors.
#pragma once

#include <map>
#include <string>

#include "core/error.h"

namespace office {

// Part name (without a leading "/") to part bytes. A std::map keeps the names in ascending byte
// order, the order of the entries in the archive.
using Parts = std::map<std::string, std::string>;

// The zip archive of parts, or "生成压缩文件失败" when zlib fails or a part or the archive does
// not fit the 32-bit sizes and offsets of a zip without the ZIP64 extension (far beyond any
// document here).
zelt::Result<std::string> zipParts(const Parts& parts);

}  // namespace office
