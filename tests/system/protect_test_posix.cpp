// Linux: the file's mode protects the token; the stored form is the token itself, so a file
// written by one build is read by any other.
#include <gtest/gtest.h>

#include "system/protect.h"

namespace zelt {
namespace {

TEST(ProtectPosixTest, TheStoredFormIsTheSecret) {
  const SecretProtector& protector = userSecretProtector();
  const std::string secret(162, 'k');
  Result<std::string> stored = protector.protect(secret);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, secret);
  Result<std::string> back = protector.unprotect("written-by-hand");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "written-by-hand");
}

}  // namespace
}  // namespace zelt
