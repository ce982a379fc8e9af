// OpenSSL's replaceable random method is the only way to make the random source fail here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/token.h"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/rand.h>

namespace zelt {
namespace {

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(Token, SixtyFourLowerHexDigitsAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string t = token();
    ASSERT_EQ(t.size(), 64u);
    ASSERT_TRUE(isLowerHex(t)) << t;
    ASSERT_TRUE(seen.insert(t).second) << "repeated token " << t;
  }
  // Every hexadecimal digit shows up across the tokens (no stuck nibble, no upper case).
  std::set<char> digits;
  for (const std::string& t : seen) digits.insert(t.begin(), t.end());
  EXPECT_EQ(digits.size(), 16u);
}

TEST(Token, FailingRandomSourceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static RAND_METHOD failing{};
        failing.bytes = [](unsigned char*, int) { return 0; };
        failing.status = [] { return 0; };
        RAND_set_rand_method(&failing);
        (void)token();
      },
      "random source failed");
}

TEST(Token, ConcurrentCallersGetDistinctTokens) {
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&made, i] {
      for (int k = 0; k < kEach; ++k) {
        made[static_cast<std::size_t>(i)].push_back(token());
        (void)randomUint32Below(1000000);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Equal, Table) {
  using namespace std::string_view_literals;
  const std::string tok = token();
  std::string flippedLast = tok;
  flippedLast.back() = flippedLast.back() == 'a' ? 'b' : 'a';
  std::string flippedFirst = tok;
  flippedFirst.front() = flippedFirst.front() == 'a' ? 'b' : 'a';
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", false},
      {"a", "", false},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "xbc", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"a\0b"sv, "a\0b"sv, true},
      {"a\0b"sv, "a\0c"sv, false},
      {"a\0"sv, "a"sv, false},
      {"\xff\x80", "\xff\x80", true},
      {"\xff\x80", "\xff\x81", false},
      {"123456", "123456", true},
      {"123456", "123465", false},
      {tok, tok, true},
      {tok, flippedLast, false},
      {tok, flippedFirst, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(Hex, Table) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view bytes, hex;
  } cases[] = {
      {"", ""},
      {"\0"sv, "00"},
      {"\x00\xff\x10\x0f"sv, "00ff100f"},
      {"abc", "616263"},
      {"\xde\xad\xbe\xef", "deadbeef"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexLower(c.bytes), c.hex);
  const std::array<std::uint8_t, 3> raw{0x01, 0xab, 0xf0};
  EXPECT_EQ(hexLower(raw), "01abf0");
}

TEST(Sha256, KnownDigests) {
  const struct {
    std::string data;
    std::string_view digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.data), c.digest);
}

TEST(RandomBelow, DegenerateBounds) {
  EXPECT_EQ(randomUint32Below(0), 0u);
  EXPECT_EQ(randomUint32Below(1), 0u);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_LT(randomUint32Below(2), 2u);
    ASSERT_LT(randomUint32Below(0xFFFFFFFFu), 0xFFFFFFFFu);
  }
}

TEST(RandomBelow, EveryValueEquallyLikely) {
  // Six buckets of 60000 draws: the standard deviation of a bucket is about 91, so ±600 fails
  // only for a broken generator.
  std::array<int, 6> counts{};
  for (int i = 0; i < 60000; ++i) {
    const std::uint32_t v = randomUint32Below(6);
    ASSERT_LT(v, 6u);
    ++counts[v];
  }
  for (int c : counts) EXPECT_NEAR(c, 10000, 600);
}

TEST(RandomBelow, NoModuloBias) {
  // With n = 3·2^30, a plain "x % n" puts half of all draws below 2^30 instead of a third.
  const std::uint32_t n = 0xC0000000u;
  int low = 0;
  for (int i = 0; i < 30000; ++i) {
    const std::uint32_t v = randomUint32Below(n);
    ASSERT_LT(v, n);
    if (v < 0x40000000u) ++low;
  }
  EXPECT_NEAR(low, 10000, 800);
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  std::array<std::uint8_t, 4096> buf{};
  randomBytes(buf);
  int zeros = 0;
  for (std::uint8_t b : buf) zeros += b == 0;
  // About 16 zero bytes are expected; an unfilled tail would give thousands.
  EXPECT_LT(zeros, 100);
}

}  // namespace
}  // namespace zelt
