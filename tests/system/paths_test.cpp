#include "system/paths.h"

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

}  // namespace
}  // namespace zelt
