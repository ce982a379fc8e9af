#include "deflate.h"

#include <new>
#include <stdexcept>

#include <libdeflate.h>

namespace office {

ZlibCompressor::ZlibCompressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {
  if (compressor_ == nullptr) throw std::bad_alloc();
}

ZlibCompressor::~ZlibCompressor() { libdeflate_free_compressor(compressor_); }

std::string ZlibCompressor::compress(std::string_view data) {
  // Room for the whole bound is only needed for data that hardly compresses. Large data is tried
  // first with room for an eighth of it, which covers what is compressed here (pictures of flat
  // colours, text) without setting aside megabytes for nothing, and again with the whole bound
  // only when that is too little.
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor_, data.size());
  const std::size_t guess = data.size() < 65536 ? bound : data.size() / 8;
  for (const std::size_t room : {guess, bound}) {
    if (room > roomSize_) {
      room_ = std::make_unique_for_overwrite<char[]>(room);
      roomSize_ = room;
    }
    const std::size_t n = libdeflate_zlib_compress(compressor_, data.data(), data.size(), room_.get(), room);
    if (n != 0) return std::string(room_.get(), n);
  }
  // The bound holds any data, so "no room" (0) cannot happen with it.
  throw std::length_error("libdeflate: output larger than its bound");
}

std::uint32_t crc32(std::string_view data, std::uint32_t crc) noexcept {
  return libdeflate_crc32(crc, data.data(), data.size());
}

}  // namespace office
