// The protection of the device token in "cloud.json": what every platform's protector promises.
#include "system/protect.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/token.h"

namespace zelt {
namespace {

TEST(ProtectTest, SecretsComeBackAlsoThroughTheFilesJson) {
  const SecretProtector& protector = userSecretProtector();
  const std::string secrets[] = {
      (token() + token() + token()).substr(0, 162),
      "x",
      std::string("a\0b", 3),
      "设备令牌",
  };
  for (const std::string& secret : secrets) {
    Result<std::string> stored = protector.protect(secret);
    ASSERT_TRUE(stored) << stored.error().message();
    Result<std::string> back = protector.unprotect(*stored);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, secret);
    // And it survives the trip through the file's JSON.
    Result<Json> parsed = parseJson(encodeJson(Json{{"token", *stored}}), 1 << 16);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["token"], *stored);
  }
}

TEST(ProtectTest, TheEmptySecretIsTheEmptyText) {
  const SecretProtector& protector = userSecretProtector();
  Result<std::string> stored = protector.protect("");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "");
  Result<std::string> back = protector.unprotect("");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "");
}

}  // namespace
}  // namespace zelt
