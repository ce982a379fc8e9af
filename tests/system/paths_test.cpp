#include "system/paths.h"
#include "system/hostname.h"
#include "core/text.h"

#include <gtest/gtest.h>

namespace zelt {
namespace {

// The machine the tests run on has a user with the usual folders.
TEST(Paths, UserFoldersAreAbsolute) {
  for (const Result<std::filesystem::path>& dir : {homeDirectory(), configDirectory(), cacheDirectory()}) {
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_TRUE(dir->is_absolute()) << dir->string();
  }
}

TEST(Paths, MissingVariableIsNotSet) {
  EXPECT_FALSE(getEnv("ZELT_SURELY_NOT_SET_ANYWHERE"));
  std::optional<std::string> path = getEnv("PATH");
  ASSERT_TRUE(path);
  EXPECT_FALSE(path->empty());
}

// The computer names itself at the account center with its host name.
TEST(HostName, IsReadableText) {
  Result<std::string> name = hostName();
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_FALSE(name->empty());
  EXPECT_TRUE(validUtf8(*name));
  EXPECT_EQ(name->find('\0'), std::string::npos);
}

}  // namespace
}  // namespace zelt
