#include "zip.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace office {
namespace {

constexpr char kZipFailed[] = "生成压缩文件失败";

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
// Version 2.0: the lowest that knows Deflate. As "version made by" its upper byte 0 says MS-DOS
// attributes, which with external attributes 0 mean a plain file.
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kDeflate = 8;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCompressedSizeAt = 18;  // inside the local header

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void patch32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t crcOf(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes a 32-bit length; larger parts are fed in pieces.
  constexpr std::size_t kPiece = 1u << 30;
  while (!data.empty()) {
    const std::size_t n = data.size() < kPiece ? data.size() : kPiece;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// One raw Deflate stream, reset between entries.
class Deflater {
public:
  Deflater() {
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Appends the compressed form of data to out.
  bool compress(std::string_view data, std::string& out) {
    if (!ok_ || deflateReset(&z_) != Z_OK || data.size() > kMax32) return false;
    const std::size_t start = out.size();
    const uLong bound = deflateBound(&z_, static_cast<uLong>(data.size()));
    out.resize(start + bound);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data() + start);
    z_.avail_out = static_cast<uInt>(bound);
    // deflateBound leaves room for the whole stream, so one call with Z_FINISH completes it.
    const int rc = deflate(&z_, Z_FINISH);
    out.resize(start + (bound - z_.avail_out));
    return rc == Z_STREAM_END;
  }

private:
  z_stream z_{};
  bool ok_ = false;
};

struct Entry {
  std::string_view name;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// The fields that the local and the central header share, from "version needed" on.
void putCommon(std::string& out, const Entry& e) {
  put16(out, kVersion);  // version needed to extract
  put16(out, 0);         // flags: sizes known up front, names ASCII
  put16(out, kDeflate);
  put16(out, 0);  // modification time
  put16(out, 0);  // modification date
  put32(out, e.crc);
  put32(out, e.compressed);
  put32(out, e.size);
  put16(out, static_cast<std::uint16_t>(e.name.size()));
  put16(out, 0);  // extra field length
}

}  // namespace

zelt::Result<std::string> zipParts(const Parts& parts) {
  if (parts.size() > 0xffff) return zelt::Error(kZipFailed);
  std::size_t total = 0;
  for (const auto& [name, data] : parts) total += data.size();
  std::string out;
  // Office XML compresses to a fraction of its size; this avoids most reallocations.
  out.reserve(total / 3 + parts.size() * 128 + 1024);

  Deflater deflater;
  std::vector<Entry> entries;
  entries.reserve(parts.size());
  for (const auto& [name, data] : parts) {
    if (name.empty() || name.size() > 0xffff || data.size() > kMax32 || out.size() > kMax32) {
      return zelt::Error(kZipFailed);
    }
    Entry e{.name = name, .crc = crcOf(data), .compressed = 0, .size = static_cast<std::uint32_t>(data.size()),
            .offset = static_cast<std::uint32_t>(out.size())};
    const std::size_t header = out.size();
    put32(out, kLocalHeader);
    putCommon(out, e);
    out.append(name);
    const std::size_t start = out.size();
    if (!deflater.compress(data, out)) return zelt::Error(kZipFailed);
    const std::size_t compressed = out.size() - start;
    if (compressed > kMax32) return zelt::Error(kZipFailed);
    e.compressed = static_cast<std::uint32_t>(compressed);
    patch32(out, header + kCompressedSizeAt, e.compressed);
    static_assert(kCompressedSizeAt + 4 <= kLocalHeaderSize);
    entries.push_back(e);
  }

  const std::size_t directory = out.size();
  for (const Entry& e : entries) {
    put32(out, kCentralHeader);
    put16(out, kVersion);  // version made by
    putCommon(out, e);
    put16(out, 0);  // comment length
    put16(out, 0);  // disk number
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, e.offset);
    out.append(e.name);
  }
  const std::size_t directorySize = out.size() - directory;
  if (directory > kMax32 || directorySize > kMax32) return zelt::Error(kZipFailed);
  put32(out, kEndOfCentralDirectory);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk of the directory
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directorySize));
  put32(out, static_cast<std::uint32_t>(directory));
  put16(out, 0);  // comment length
  return out;
}

}  // namespace office
