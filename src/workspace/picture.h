// The check of a picture from the image model before it is stored as an artifact: a PNG whose
// header gives a size of 1..4096 pixels each way, and whose every row, chunk and checksum
// decodes to the end. The bytes themselves are stored as received, never re-encoded.
#pragma once

#include <string_view>

namespace zelt {

enum class PictureCheck {
  ok,
  badHeader,  // not a PNG, or a width or height outside 1..4096
  broken,     // the header is fine but the picture does not decode to its end
};

inline constexpr unsigned kPictureMaxSide = 4096;

PictureCheck checkPNG(std::string_view bytes);

}  // namespace zelt
