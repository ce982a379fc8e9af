#include "zip.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zip_reader.h"

namespace office {
namespace {

// Bytes that Deflate cannot shrink: a fixed pseudo-random sequence.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

std::string allBytes() {
  std::string out;
  for (int i = 0; i < 256; ++i) out.push_back(static_cast<char>(i));
  return out;
}

TEST(ZipParts, RoundTripsEveryKindOfPart) {
  struct Case {
    const char* what;
    Parts parts;
  };
  const std::vector<Case> cases = {
      {"no parts", {}},
      {"one empty part", {{"empty.xml", ""}}},
      {"one byte", {{"a", "x"}}},
      {"every byte value", {{"bin/all.dat", allBytes()}}},
      {"compressible", {{"big.xml", std::string(1 << 20, '<')}}},
      {"incompressible", {{"noise.png", noise(300000)}}},
      {"names out of order",
       {{"word/document.xml", "<w/>"}, {"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<R/>"},
        {"Zeta", "z"}, {"alpha", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const zelt::Result<std::string> zip = zipParts(c.parts);
    ASSERT_TRUE(zip.ok()) << zip.error().message();
    const test::ZipArchive archive = test::readZip(*zip);
    ASSERT_TRUE(archive.ok) << archive.fault;
    EXPECT_EQ(archive.parts(), c.parts);
    EXPECT_EQ(archive.entries.size(), c.parts.size());
    EXPECT_EQ(archive.commentLength, 0);
  }
  EXPECT_EQ(zipParts({})->size(), 22u) << "an empty archive is its end record alone";
}

TEST(ZipParts, EntriesAreSortedByteWiseWithFixedHeaders) {
  const Parts parts = {{"word/document.xml", "<w:document/>"}, {"[Content_Types].xml", "<Types/>"},
                       {"_rels/.rels", "<Relationships/>"},    {"Upper.xml", "u"},
                       {"word/_rels/document.xml.rels", "r"},  {"word/media/figure.png", noise(1000)}};
  const zelt::Result<std::string> zip = zipParts(parts);
  ASSERT_TRUE(zip.ok());
  const test::ZipArchive archive = test::readZip(*zip);
  ASSERT_TRUE(archive.ok) << archive.fault;
  // Byte order: upper-case letters, "[", "_", then lower case.
  const std::vector<std::string> expected = {"Upper.xml", "[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                                             "word/document.xml", "word/media/figure.png"};
  EXPECT_EQ(archive.names(), expected);
  for (const test::ZipEntry& e : archive.entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, 8) << "Deflate";
    EXPECT_EQ(e.time, 0);
    EXPECT_EQ(e.date, 0);
    EXPECT_EQ(e.extraLength, 0);
    EXPECT_EQ(e.commentLength, 0);
    EXPECT_EQ(e.flags, 0) << "no data descriptor, no encryption";
    EXPECT_EQ(e.versionNeeded, 20);
    EXPECT_EQ(e.versionMadeBy, 20);
    EXPECT_EQ(e.externalAttributes, 0u);
  }
  EXPECT_TRUE(zip->starts_with("PK\x03\x04"));
  EXPECT_EQ(zip->substr(30, 9), "Upper.xml") << "the first local header names the first part";
}

TEST(ZipParts, CompressesAndRepeatsByteForByte) {
  Parts parts;
  for (int i = 0; i < 40; ++i) {
    std::string xml;
    for (int k = 0; k < 200; ++k) xml += "<c r=\"A" + std::to_string(k) + "\"><v>" + std::to_string(k * i) + "</v></c>";
    parts["xl/worksheets/sheet" + std::to_string(i) + ".xml"] = xml;
  }
  const zelt::Result<std::string> first = zipParts(parts);
  const zelt::Result<std::string> second = zipParts(parts);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  std::size_t raw = 0;
  for (const auto& [name, data] : parts) raw += data.size();
  EXPECT_LT(first->size(), raw / 3) << "Deflate, not stored";

  // One changed byte changes the archive, and only that entry's bytes and the directory.
  parts["xl/worksheets/sheet7.xml"][10] = 'B';
  const zelt::Result<std::string> changed = zipParts(parts);
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(*changed, *first);
  EXPECT_EQ(test::readZip(*changed).parts(), parts);
}

TEST(ZipParts, RefusesAnEmptyPartName) {
  const zelt::Result<std::string> zip = zipParts({{"", "x"}, {"a.xml", "y"}});
  ASSERT_FALSE(zip.ok());
  EXPECT_EQ(zip.error().message(), "生成压缩文件失败");
}

}  // namespace
}  // namespace office
