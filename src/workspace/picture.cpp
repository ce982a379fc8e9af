#include "workspace/picture.h"

#include <csetjmp>
#include <cstring>
#include <vector>

#include <png.h>

namespace zelt {

namespace {

struct Source {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (length > source->size - source->at) png_error(png, "short");
  std::memcpy(out, source->data + source->at, length);
  source->at += length;
}

// libpng reports errors by longjmp out of its calls: nothing with a destructor may live in a
// frame that it jumps over, so the decoding happens here, between setjmp and its return, with
// only plain values, and the row buffer belongs to the caller.
PictureCheck decode(png_structp png, png_infop info, Source& source, std::vector<unsigned char>& row) {
  volatile bool headerRead = false;
  if (setjmp(png_jmpbuf(png))) return headerRead ? PictureCheck::broken : PictureCheck::badHeader;
  png_set_read_fn(png, &source, readFromMemory);
  // The picture's own limits, so that libpng refuses oversized headers before allocating.
  png_set_user_limits(png, kPictureMaxSide, kPictureMaxSide);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (width < 1 || height < 1 || width > kPictureMaxSide || height > kPictureMaxSide) return PictureCheck::badHeader;
  headerRead = true;
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_size_t rowBytes = png_get_rowbytes(png, info);
  if (rowBytes == 0) return PictureCheck::broken;
  row.resize(rowBytes);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row.data(), nullptr);
  }
  // The chunks after the picture data up to IEND, with their checksums.
  png_read_end(png, nullptr);
  return PictureCheck::ok;
}

void ignoreWarning(png_structp, png_const_charp) {}

// libpng's own error handler prints to the standard error; this one only jumps back.
[[noreturn]] void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

}  // namespace

PictureCheck checkPNG(std::string_view bytes) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    return PictureCheck::badHeader;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, ignoreWarning);
  if (png == nullptr) return PictureCheck::broken;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return PictureCheck::broken;
  }
  Source source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  std::vector<unsigned char> row;
  const PictureCheck result = decode(png, info, source, row);
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

}  // namespace zelt
