// The environment on Windows is read as UTF-16 and handed out as UTF-8.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "system/paths.h"

#include <gtest/gtest.h>

namespace zelt {
namespace {

TEST(PathsWindows, GetEnvConvertsAndTellsEmptyFromUnset) {
  SetEnvironmentVariableW(L"ZELT_PATHS_TEST", L"\u503c with spaces");
  EXPECT_EQ(getEnv("ZELT_PATHS_TEST"), "值 with spaces");
  EXPECT_EQ(getEnv("zelt_paths_test"), "值 with spaces");  // names ignore case
  SetEnvironmentVariableW(L"ZELT_PATHS_TEST", L"");
  EXPECT_EQ(getEnv("ZELT_PATHS_TEST"), "");
  SetEnvironmentVariableW(L"ZELT_PATHS_TEST", nullptr);
  EXPECT_EQ(getEnv("ZELT_PATHS_TEST"), std::nullopt);
}

TEST(PathsWindows, FoldersAreTheAppDataFolders) {
  Result<std::filesystem::path> config = configDirectory();
  Result<std::filesystem::path> cache = cacheDirectory();
  ASSERT_TRUE(config);
  ASSERT_TRUE(cache);
  EXPECT_NE(*config, *cache);
  EXPECT_TRUE(std::filesystem::is_directory(*config));
  EXPECT_TRUE(std::filesystem::is_directory(*cache));
}

}  // namespace
}  // namespace zelt
