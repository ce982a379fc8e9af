// Secrets and their comparison. Every console key, pairing ticket, session token, task, frame,
// application and plan id is a token(); every comparison of one of them (or of a pairing code)
// goes through equal().
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelt {

// 64 lower-case hexadecimal digits from 32 bytes of the cryptographic random source. A failing
// random source ends the process (there is no safe way on without secrets).
std::string token();

// Constant-time comparison of two secrets: false when either is empty or the lengths differ;
// otherwise every byte pair is looked at, whatever the position of the first difference.
bool equal(std::string_view a, std::string_view b) noexcept;

// Fills buffer from the cryptographic random source; fatal on failure like token().
void randomBytes(std::span<std::uint8_t> buffer);

// A uniformly distributed number in [0, n) from the cryptographic random source, without modulo
// bias (used for pairing codes). 0 when n is 0 or 1.
std::uint32_t randomUint32Below(std::uint32_t n);

// Lower-case hexadecimal digits of bytes, two per byte.
std::string hexLower(std::span<const std::uint8_t> bytes);
std::string hexLower(std::string_view bytes);

// SHA-256 of data as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace zelt
