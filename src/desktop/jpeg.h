// JPEG pictures through TurboJPEG: decoding to 8-bit RGB for comparisons, and encoding of RGB
// pixels (the captures of the stand-in backends and of tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/records.h"

namespace zelt {

// Pixels as 8-bit red, green, blue, row after row without padding.
struct RgbPicture {
  PictureSize size;
  std::vector<std::uint8_t> rgb;

  const std::uint8_t* pixel(std::int64_t x, std::int64_t y) const {
    return rgb.data() + (y * size.width + x) * 3;
  }
};

// The pixels of a JPEG; none when it does not decode (or is empty, or larger than 65536 pixels in
// either direction).
std::optional<RgbPicture> decodeJpeg(std::string_view jpeg);

// The same into a picture the caller keeps: its pixel buffer is reused when it is large enough
// (a picture of the size decoded before is neither allocated nor cleared again). False when the
// JPEG does not decode; the picture's contents are then unspecified.
bool decodeJpegInto(std::string_view jpeg, RgbPicture& picture);

// The JPEG of the pixels at the given quality (1..100), 4:2:0; empty when encoding fails.
std::string encodeJpeg(const RgbPicture& picture, int quality);

// The same of top-down rows of 32-bit blue-green-red-x pixels without padding (a screen grab as
// the system hands it over: the encoder reorders the channels as it reads them).
std::string encodeJpegBgrx(const std::uint8_t* bgrx, PictureSize size, int quality);

}  // namespace zelt
