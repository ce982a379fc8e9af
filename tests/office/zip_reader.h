// A strict reader of the zip archives that zipParts writes, for tests: it walks the central
// directory, checks every local header against it, inflates each entry and checks its CRC-32.
// It also records the header fields that must be fixed (version, flags, times, extra fields),
// so that tests can check them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace office::test {

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t versionMadeBy = 0;
  std::uint16_t versionNeeded = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint16_t extraLength = 0;  // central and local extra fields together
  std::uint16_t commentLength = 0;
  std::uint32_t externalAttributes = 0;
  std::uint32_t compressedSize = 0;
};

struct ZipArchive {
  bool ok = false;
  std::string fault;                 // why the archive did not read
  std::vector<ZipEntry> entries;     // in central directory order
  std::uint16_t commentLength = 0;

  std::map<std::string, std::string> parts() const {
    std::map<std::string, std::string> out;
    for (const ZipEntry& e : entries) out[e.name] = e.data;
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const ZipEntry& e : entries) out.push_back(e.name);
    return out;
  }
};

namespace detail {

inline std::uint16_t get16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

inline std::uint32_t get32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(get16(s, at)) | (static_cast<std::uint32_t>(get16(s, at + 2)) << 16);
}

inline bool inflateRaw(std::string_view in, std::size_t size, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  out.assign(size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  // One spare byte: data beyond the recorded size shows as a stream that does not end in time.
  std::string buffer(size + 1, '\0');
  z.next_out = reinterpret_cast<Bytef*>(buffer.data());
  z.avail_out = static_cast<uInt>(buffer.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && z.total_out == size && z.avail_in == 0;
  inflateEnd(&z);
  out = buffer.substr(0, size);
  return ok;
}

}  // namespace detail

inline ZipArchive readZip(std::string_view zip) {
  using detail::get16;
  using detail::get32;
  ZipArchive a;
  auto fail = [&a](std::string why) {
    a.ok = false;
    a.fault = std::move(why);
    return a;
  };
  if (zip.size() < 22) return fail("shorter than an end record");
  const std::size_t end = zip.size() - 22;  // no archive comment is expected
  if (get32(zip, end) != 0x06054b50) return fail("no end record at the end");
  const std::uint16_t count = get16(zip, end + 10);
  if (get16(zip, end + 4) != 0 || get16(zip, end + 6) != 0 || get16(zip, end + 8) != count) {
    return fail("multi-disk fields");
  }
  const std::uint32_t dirSize = get32(zip, end + 12);
  const std::uint32_t dirOffset = get32(zip, end + 16);
  a.commentLength = get16(zip, end + 20);
  if (static_cast<std::size_t>(dirOffset) + dirSize != end) return fail("directory does not end at the end record");
  std::size_t p = dirOffset;
  std::size_t expectedLocal = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (p + 46 > end || get32(zip, p) != 0x02014b50) return fail("bad central header");
    ZipEntry e;
    e.versionMadeBy = get16(zip, p + 4);
    e.versionNeeded = get16(zip, p + 6);
    e.flags = get16(zip, p + 8);
    e.method = get16(zip, p + 10);
    e.time = get16(zip, p + 12);
    e.date = get16(zip, p + 14);
    const std::uint32_t crc = get32(zip, p + 16);
    e.compressedSize = get32(zip, p + 20);
    const std::uint32_t size = get32(zip, p + 24);
    const std::uint16_t nameLength = get16(zip, p + 28);
    e.extraLength = get16(zip, p + 30);
    e.commentLength = get16(zip, p + 32);
    e.externalAttributes = get32(zip, p + 38);
    const std::uint32_t local = get32(zip, p + 42);
    if (p + 46 + nameLength + e.extraLength + e.commentLength > end) return fail("central header overruns");
    e.name = std::string(zip.substr(p + 46, nameLength));
    p += 46 + nameLength + e.extraLength + e.commentLength;

    // The local header repeats the fields and comes right after the previous entry's data.
    if (local != expectedLocal) return fail(e.name + ": entries are not contiguous");
    if (local + 30u > zip.size() || get32(zip, local) != 0x04034b50) return fail(e.name + ": bad local header");
    if (get16(zip, local + 4) != e.versionNeeded || get16(zip, local + 6) != e.flags ||
        get16(zip, local + 8) != e.method || get16(zip, local + 10) != e.time || get16(zip, local + 12) != e.date ||
        get32(zip, local + 14) != crc || get32(zip, local + 18) != e.compressedSize ||
        get32(zip, local + 22) != size || get16(zip, local + 26) != nameLength) {
      return fail(e.name + ": local header differs from the directory");
    }
    const std::uint16_t localExtra = get16(zip, local + 28);
    e.extraLength = static_cast<std::uint16_t>(e.extraLength + localExtra);
    const std::size_t data = local + 30u + nameLength + localExtra;
    if (zip.substr(local + 30, nameLength) != e.name) return fail(e.name + ": local name differs");
    if (data + e.compressedSize > dirOffset) return fail(e.name + ": data overruns the directory");
    if (e.method != 8) return fail(e.name + ": not Deflate");
    if (!detail::inflateRaw(zip.substr(data, e.compressedSize), size, e.data)) {
      return fail(e.name + ": does not inflate to its size");
    }
    const uLong actual = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(e.data.data()),
                               static_cast<uInt>(e.data.size()));
    if (actual != crc) return fail(e.name + ": CRC-32 differs");
    expectedLocal = data + e.compressedSize;
    a.entries.push_back(std::move(e));
  }
  if (p != end) return fail("directory size differs from its entries");
  if (expectedLocal != dirOffset) return fail("bytes between the last entry and the directory");
  a.ok = true;
  return a;
}

}  // namespace office::test
