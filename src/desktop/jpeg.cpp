#include "desktop/jpeg.h"

#include <turbojpeg.h>

#include <memory>
#include <string>

namespace zelt {
namespace {

struct HandleCloser {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A decompressor per thread: making one costs about as much as decoding a small picture, and the
// frame check decodes two pictures on every visual input.
tjhandle decompressor() {
  thread_local Handle handle(tjInitDecompress());
  return handle.get();
}

// A compressor per thread, like the decompressor; the output buffer is the library's own, made
// for each picture (a buffer kept per thread would hold megabytes on every thread that ever
// encoded).
std::string compress(const unsigned char* pixels, std::int64_t w, std::int64_t h, int pitch, int format, int quality) {
  if (pixels == nullptr || w < 1 || h < 1 || w > 65536 || h > 65536 || quality < 1 || quality > 100) return {};
  thread_local Handle compressor(tjInitCompress());
  if (!compressor) return {};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int failed = tjCompress2(compressor.get(), pixels, static_cast<int>(w), pitch, static_cast<int>(h), format, &out,
                                 &size, TJSAMP_420, quality, 0);
  std::string jpeg;
  if (failed == 0 && out != nullptr) jpeg.assign(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return jpeg;
}

}  // namespace

std::optional<RgbPicture> decodeJpeg(std::string_view jpeg) {
  tjhandle tj = decompressor();
  if (tj == nullptr || jpeg.empty() || jpeg.size() > 0xFFFFFFFFu) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto length = static_cast<unsigned long>(jpeg.size());
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(tj, bytes, length, &width, &height, &subsampling, &colorspace) != 0) return std::nullopt;
  if (width < 1 || height < 1 || width > 65536 || height > 65536) return std::nullopt;
  RgbPicture picture;
  picture.size = {width, height};
  picture.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  if (tjDecompress2(tj, bytes, length, picture.rgb.data(), width, width * 3, height, TJPF_RGB, 0) != 0) {
    return std::nullopt;
  }
  return picture;
}

std::string encodeJpeg(const RgbPicture& picture, int quality) {
  const std::int64_t w = picture.size.width;
  const std::int64_t h = picture.size.height;
  if (w < 1 || h < 1 || w > 65536 || h > 65536 || picture.rgb.size() != static_cast<std::size_t>(w * h * 3)) return {};
  return compress(picture.rgb.data(), w, h, static_cast<int>(w * 3), TJPF_RGB, quality);
}

std::string encodeJpegBgrx(const std::uint8_t* bgrx, PictureSize size, int quality) {
  return compress(bgrx, size.width, size.height, static_cast<int>(size.width * 4), TJPF_BGRX, quality);
}

}  // namespace zelt
