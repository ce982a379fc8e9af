// The user's folders on Linux follow HOME and the XDG variables.
#include "system/paths.h"
#include "system/hostname.h"

#include <stdlib.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace zelt {
namespace {

// Sets or clears the variables for one test and puts the originals back afterwards.
class PathsPosix : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : kNames) saved_.emplace_back(name, getEnv(name));
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

private:
  static constexpr const char* kNames[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "ZELT_PATHS_TEST"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string text(const Result<std::filesystem::path>& r) { return r ? r->string() : "error: " + r.error().message(); }

TEST_F(PathsPosix, FoldersFollowTheEnvironment) {
  struct Case {
    std::optional<std::string> home, xdgConfig, xdgCache;
    std::string wantHome, wantConfig, wantCache;
  };
  const Case cases[] = {
      {"/home/用户", std::nullopt, std::nullopt, "/home/用户", "/home/用户/.config", "/home/用户/.cache"},
      {"/home/u", "/srv/cfg", "/srv/cache", "/home/u", "/srv/cfg", "/srv/cache"},
      // The XDG variables do not need a home.
      {std::nullopt, "/srv/cfg", "/srv/cache", "error: 无法确定用户主目录", "/srv/cfg", "/srv/cache"},
      // Empty and relative XDG values are ignored.
      {"/home/u", "", "relative/cache", "/home/u", "/home/u/.config", "/home/u/.cache"},
      {std::nullopt, std::nullopt, std::nullopt, "error: 无法确定用户主目录", "error: 无法确定用户配置目录",
       "error: 无法确定用户缓存目录"},
      {"", "relative", std::nullopt, "error: 无法确定用户主目录", "error: 无法确定用户配置目录",
       "error: 无法确定用户缓存目录"},
  };
  for (const Case& c : cases) {
    set("HOME", c.home);
    set("XDG_CONFIG_HOME", c.xdgConfig);
    set("XDG_CACHE_HOME", c.xdgCache);
    const std::string label = c.home.value_or("(no HOME)");
    EXPECT_EQ(text(homeDirectory()), c.wantHome) << label;
    EXPECT_EQ(text(configDirectory()), c.wantConfig) << label;
    EXPECT_EQ(text(cacheDirectory()), c.wantCache) << label;
  }
}

TEST_F(PathsPosix, GetEnvTellsEmptyFromUnset) {
  set("ZELT_PATHS_TEST", "值 with spaces");
  EXPECT_EQ(getEnv("ZELT_PATHS_TEST"), "值 with spaces");
  set("ZELT_PATHS_TEST", "");
  EXPECT_EQ(getEnv("ZELT_PATHS_TEST"), "");
  set("ZELT_PATHS_TEST", std::nullopt);
  EXPECT_EQ(getEnv("ZELT_PATHS_TEST"), std::nullopt);
}

TEST(HostNamePosix, IsTheKernelsHostName) {
  std::ifstream kernel("/proc/sys/kernel/hostname");
  std::string expected;
  ASSERT_TRUE(std::getline(kernel, expected));
  EXPECT_EQ(hostName().value(), expected);
}

}  // namespace
}  // namespace zelt
