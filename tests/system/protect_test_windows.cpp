// Windows: the token is sealed for the current user; anything but an intact seal of ours is
// refused, so a copied, edited or plain-text file reads as signed out.
#include <gtest/gtest.h>

#include <string>

#include "system/protect.h"

namespace zelt {
namespace {

TEST(ProtectWindowsTest, TheSecretIsSealedAndAnythingElseIsRefused) {
  const SecretProtector& protector = userSecretProtector();
  const std::string secret(162, 'k');
  Result<std::string> stored = protector.protect(secret);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->rfind("dpapi:", 0), 0u);
  EXPECT_EQ(stored->find(secret), std::string::npos);
  // Printable ASCII only, as it sits in a JSON string of a state file.
  for (char c : *stored) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 && u < 0x7f && c != '"' && c != '\\') << static_cast<int>(u);
  }
  // Sealing twice gives two different forms that both open.
  Result<std::string> again = protector.protect(secret);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *stored);
  ASSERT_TRUE(protector.unprotect(*again));

  std::string flipped = *stored;
  char& middle = flipped[flipped.size() / 2];
  middle = middle == 'A' ? 'B' : 'A';
  const std::string refused[] = {
      secret,                                   // a plain token
      "dpapi:",                                 // nothing sealed
      "dpapi:!!!not base64!!!",                 // not even Base64
      flipped,                                  // a changed seal
      stored->substr(0, stored->size() - 8),    // a cut seal
      "DPAPI:" + stored->substr(6),             // not our prefix
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(protector.unprotect(text)) << text;
  }
}

}  // namespace
}  // namespace zelt
