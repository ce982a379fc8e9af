#include "notices.h"

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/token.h"
#include "support/sandbox.h"

namespace office {
namespace {

const std::filesystem::path kFontDir = ZELT_FONT_DIR;

std::string fontFile(std::string_view name) {
  const std::string text = zelt::test::Sandbox::read(kFontDir / name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// The served text is the four licence files of the font folder, in their order, each followed by
// two line feeds: a file changed without rebuilding, or a part left out, shows here.
TEST(Notices, AreTheFourLicenceFilesInOrder) {
  std::string expected;
  for (std::string_view name : {"NOTICE.txt", "SOURCE.txt", "OFL-1.1.txt", "COPYING"}) {
    expected += fontFile(name);
    expected += "\n\n";
  }
  EXPECT_EQ(Notices(), expected);
  EXPECT_EQ(Notices().data(), Notices().data());  // built once
}

TEST(Notices, NameTheFontAndItsLicences) {
  const std::string_view text = Notices();
  EXPECT_TRUE(text.starts_with("GNU Unifont 16.0.04\n"));
  const std::size_t ofl = text.find("SIL OPEN FONT LICENSE\n\nVersion 1.1");
  const std::size_t exception = text.find("As a special exception, if you create a document which uses this font");
  const std::size_t gpl = text.find("GNU GENERAL PUBLIC LICENSE\n                       Version 2, June 1991");
  ASSERT_NE(ofl, std::string_view::npos);
  ASSERT_NE(exception, std::string_view::npos);
  ASSERT_NE(gpl, std::string_view::npos);
  EXPECT_LT(ofl, exception);
  EXPECT_LT(exception, gpl);
  EXPECT_TRUE(text.ends_with("Public License instead of this License.\n\n\n"));
  // Only normalised licence texts: no carriage returns, no trailing spaces.
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find(" \n"), std::string_view::npos);
}

// SOURCE.txt states the SHA-256 of the font file that the program carries; the two must agree.
TEST(Notices, SourceNamesTheCarriedFile) {
  const std::string source = fontFile("SOURCE.txt");
  const std::string gz = fontFile("unifont-16.0.04.hex.gz");
  EXPECT_NE(source.find("unifont-16.0.04.hex.gz"), std::string::npos);
  EXPECT_NE(source.find("SHA-256 of the .gz file:          " + zelt::sha256Hex(gz) + "\n"), std::string::npos)
      << zelt::sha256Hex(gz);
  EXPECT_NE(source.find("Only line endings and trailing spaces of the licence texts were normalised."),
            std::string::npos);
}

}  // namespace
}  // namespace office
