#include "system/netif.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zelt {
namespace {

TEST(NetworkInterfaces, SystemListingHasTheLoopbackAddress) {
  Result<std::vector<InterfaceAddress>> all = systemNetworkInterfaces().list();
  ASSERT_TRUE(all) << all.error().message();
  auto loopback = std::find_if(all->begin(), all->end(), [](const InterfaceAddress& a) {
    return a.ipv4 == std::array<std::uint8_t, 4>{127, 0, 0, 1};
  });
  ASSERT_NE(loopback, all->end());
  EXPECT_EQ(loopback->prefixLength, 8);
  EXPECT_TRUE(loopback->up);
  EXPECT_TRUE(loopback->loopback);
  EXPECT_FALSE(loopback->name.empty());
  for (const InterfaceAddress& a : *all) {
    EXPECT_GE(a.prefixLength, 0) << a.name;
    EXPECT_LE(a.prefixLength, 32) << a.name;
  }
}

TEST(NetworkInterfaces, StandInReturnsWhatItWasGiven) {
  const std::vector<InterfaceAddress> given = {
      {"lo", {127, 0, 0, 1}, 8, true, true},
      {"以太网", {192, 168, 1, 20}, 24, true, false},
      {"wlan0", {10, 0, 0, 9}, 8, false, false},
      {"以太网", {192, 168, 1, 21}, 24, true, false},
  };
  StaticNetworkInterfaces fixed(given);
  Result<std::vector<InterfaceAddress>> listed = fixed.list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, given);
  EXPECT_EQ(*fixed.list(), given);  // the same every time

  StaticNetworkInterfaces failing(Error("无法列出网络接口：测试"));
  Result<std::vector<InterfaceAddress>> failed = failing.list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "无法列出网络接口：测试");
}

}  // namespace
}  // namespace zelt
