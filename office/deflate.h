// Deflate compression of whole buffers, for the streams of PDF files and the picture data of PNG
// files.
//
// libdeflate rather than zlib: it compresses a buffer that is there in full at about twice
// zlib's speed for the same size, and one compressor serves any number of buffers without the
// setting-up that zlib repeats for every stream (bench/README.md has the measurements). The
// bytes are a pure function of the data, the level and the library's version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct libdeflate_compressor;

namespace office {

class ZlibCompressor {
public:
  // level: 1 (fastest) to 12 (smallest). Throws std::bad_alloc when memory runs out.
  explicit ZlibCompressor(int level);
  ~ZlibCompressor();
  ZlibCompressor(const ZlibCompressor&) = delete;
  ZlibCompressor& operator=(const ZlibCompressor&) = delete;

  // The zlib stream (RFC 1950: header, Deflate data, Adler-32) of data. Throws std::bad_alloc
  // when memory runs out; fails in no other way.
  std::string compress(std::string_view data);

private:
  libdeflate_compressor* compressor_;
  // Room for the largest output so far, kept for the next buffer.
  std::unique_ptr<char[]> room_;
  std::size_t roomSize_ = 0;
};

// The CRC-32 (ISO 3309, as in zip and PNG) of data, continuing from crc.
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0) noexcept;

}  // namespace office
