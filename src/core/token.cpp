#include "core/token.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zelt {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, const std::uint8_t* data, std::size_t size) {
  const std::size_t start = out.size();
  out.resize(start + 2 * size);
  char* p = out.data() + start;
  for (std::size_t i = 0; i < size; ++i) {
    *p++ = kHexDigits[data[i] >> 4];
    *p++ = kHexDigits[data[i] & 0x0f];
  }
}

}  // namespace

void randomBytes(std::span<std::uint8_t> buffer) {
  // RAND_bytes takes an int length; secrets here are tiny, but split anyway.
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t done = 0; done < buffer.size(); done += kChunk) {
    const std::size_t n = std::min(kChunk, buffer.size() - done);
    if (RAND_bytes(buffer.data() + done, static_cast<int>(n)) != 1) {
      std::fputs("zelt: the cryptographic random source failed\n", stderr);
      std::abort();
    }
  }
}

std::string token() {
  std::array<std::uint8_t, 32> bytes{};
  randomBytes(bytes);
  std::string out = hexLower(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

bool equal(std::string_view a, std::string_view b) noexcept {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::uint32_t randomUint32Below(std::uint32_t n) {
  if (n <= 1) return 0;
  // Draws below 2^32 mod n are refused, so that the accepted range is a whole multiple of n.
  const std::uint32_t threshold = static_cast<std::uint32_t>(-n) % n;
  for (;;) {
    std::array<std::uint8_t, 4> raw{};
    randomBytes(raw);
    const std::uint32_t x = static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8 |
                            static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
    if (x >= threshold) return x % n;
  }
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
  std::string out;
  appendHex(out, bytes.data(), bytes.size());
  return out;
}

std::string hexLower(std::string_view bytes) {
  std::string out;
  appendHex(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return out;
}

std::string sha256Hex(std::string_view data) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32) {
    std::fputs("zelt: SHA-256 is unavailable\n", stderr);
    std::abort();
  }
  return hexLower(std::span<const std::uint8_t>(digest.data(), size));
}

}  // namespace zelt
