#include "desktop/jpeg.h"

#include <turbojpeg.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelt {
namespace {

struct HandleCloser {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Handles are kept for reuse: making one costs about as much as decoding a small picture, and the
// frame check decodes two pictures on every visual input. They are not kept per thread: a
// thread-local handle is destroyed as its thread ends, and in the Windows build that destructor
// crashes the process (the library's state is gone by then). A few handles in a shared list, lent
// out one per call, cost a lock and serve every thread.
class HandlePool {
public:
  explicit HandlePool(tjhandle (*make)()) : make_(make) {}

  // A handle lent for the caller's scope; empty when none could be made.
  class Lease {
  public:
    Lease(HandlePool& pool, Handle handle) : pool_(pool), handle_(std::move(handle)) {}
    ~Lease() {
      if (handle_) pool_.give(std::move(handle_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    tjhandle get() const noexcept { return handle_.get(); }

  private:
    HandlePool& pool_;
    Handle handle_;
  };

  Lease take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Handle h = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(h));
      }
    }
    return Lease(*this, Handle(make_()));
  }

private:
  static constexpr std::size_t kKept = 4;

  void give(Handle h) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(h));
  }

  tjhandle (*const make_)();
  std::mutex mu_;
  std::vector<Handle> free_;
};

// Made once and never destroyed, so that no handle is released during the process's exit either.
HandlePool& decompressors() {
  static HandlePool* pool = new HandlePool(tjInitDecompress);
  return *pool;
}

HandlePool& compressors() {
  static HandlePool* pool = new HandlePool(tjInitCompress);
  return *pool;
}

// The output buffer is the library's own, made for each picture (a buffer kept for reuse would
// hold megabytes for good).
std::string compress(const unsigned char* pixels, std::int64_t w, std::int64_t h, int pitch, int format, int quality) {
  if (pixels == nullptr || w < 1 || h < 1 || w > 65536 || h > 65536 || quality < 1 || quality > 100) return {};
  const HandlePool::Lease compressor = compressors().take();
  if (compressor.get() == nullptr) return {};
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

bool decodeJpegInto(std::string_view jpeg, RgbPicture& picture) {
  if (jpeg.empty() || jpeg.size() > 0xFFFFFFFFu) return false;
  const HandlePool::Lease handle = decompressors().take();
  tjhandle tj = handle.get();
  if (tj == nullptr) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto length = static_cast<unsigned long>(jpeg.size());
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(tj, bytes, length, &width, &height, &subsampling, &colorspace) != 0) return false;
  if (width < 1 || height < 1 || width > 65536 || height > 65536) return false;
  picture.size = {width, height};
  // Every byte is written by the decoder: only a grown buffer is cleared (by resize), never one
  // of the same size.
  picture.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  return tjDecompress2(tj, bytes, length, picture.rgb.data(), width, width * 3, height, TJPF_RGB, 0) == 0;
}

std::optional<RgbPicture> decodeJpeg(std::string_view jpeg) {
  RgbPicture picture;
  if (!decodeJpegInto(jpeg, picture)) return std::nullopt;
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
