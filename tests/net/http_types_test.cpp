#include "net/http_types.h"

#include <gtest/gtest.h>

namespace zelt::net {
namespace {

TEST(Headers, NamesCompareWithoutCaseAndRepeatInOrder) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  h.set("Content-Type", "text/plain");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.all("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  h.set("CONTENT-type", "application/json");
  EXPECT_EQ(h.all("content-type"), std::vector<std::string>{"application/json"});
  h.remove("set-cookie");
  EXPECT_FALSE(h.has("Set-Cookie"));
  EXPECT_EQ(h.get("missing"), "");
}

TEST(Request, QueryParametersAreDecodedAndFirstWins) {
  struct Case {
    std::string raw, name, value;
    bool present;
  };
  const Case cases[] = {
      {"key=abc&view=artifacts", "view", "artifacts", true},
      {"key=a%2Bb+c", "key", "a+b c", true},
      {"id=1&id=2", "id", "1", true},
      {"flag", "flag", "", true},
      {"x=%zz%4", "x", "%zz%4", true},  // malformed escapes stay as they are
      {"%6Bey=v", "key", "v", true},
      {"", "key", "", false},
      {"keyx=1", "key", "", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.rawQuery = c.raw;
    EXPECT_EQ(r.query(c.name), c.value) << c.raw;
    EXPECT_EQ(r.hasQuery(c.name), c.present) << c.raw;
  }
}

TEST(PercentDecode, PlusOnlyInQueries) {
  EXPECT_EQ(percentDecode("/a+b%20c", false), "/a+b c");
  EXPECT_EQ(percentDecode("a+b", true), "a b");
  EXPECT_EQ(percentDecode("%E4%B8%AD", false), "\xE4\xB8\xAD");
  EXPECT_EQ(percentDecode("100%", false), "100%");
}

}  // namespace
}  // namespace zelt::net
