// The image model's picture comes from the account center as bytes of anybody's choice and is
// decoded with libpng before it is stored. Besides crashes, sanitizer reports and runaway memory
// (the sides are limited to 4096 before anything is allocated), this target checks that a
// picture accepted as whole starts with the PNG signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workspace/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (zelt::checkPNG(bytes) == zelt::PictureCheck::ok && !bytes.starts_with("\x89PNG\r\n\x1a\n")) std::abort();
  return 0;
}
