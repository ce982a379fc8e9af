#include "app/options.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelt {
namespace {

struct Values {
  std::string name;
  std::int64_t port = 0;
  bool flag = false;
  bool other = true;
};

OptionSet makeSet(Values& v) {
  OptionSet set("prog");
  set.text("name", &v.name, "默认", "名称");
  set.integer("port", &v.port, 7, "端口");
  set.boolean("flag", &v.flag, false, "开关");
  set.boolean("other", &v.other, true, "另一个");
  return set;
}

TEST(OptionSetTest, DefaultsAreSetAtDefinition) {
  Values v;
  OptionSet set = makeSet(v);
  EXPECT_EQ(v.name, "默认");
  EXPECT_EQ(v.port, 7);
  EXPECT_FALSE(v.flag);
  EXPECT_TRUE(v.other);
  ASSERT_EQ(set.parse({}), OptionSet::Outcome::ok);
  EXPECT_EQ(v.name, "默认");
}

struct ParseCase {
  std::vector<std::string> args;
  std::string name;
  std::int64_t port;
  bool flag;
  bool other;
  std::vector<std::string> remaining;
};

TEST(OptionSetTest, AcceptedForms) {
  const std::vector<ParseCase> cases = {
      {{"-name", "a"}, "a", 7, false, true, {}},
      {{"--name", "a"}, "a", 7, false, true, {}},
      {{"-name=a=b"}, "a=b", 7, false, true, {}},
      {{"--name="}, "", 7, false, true, {}},
      {{"-name", "-port"}, "-port", 7, false, true, {}},  // a value may begin with a dash
      {{"-port", "8080"}, "默认", 8080, false, true, {}},
      {{"-port=+9"}, "默认", 9, false, true, {}},
      {{"-port", "-1"}, "默认", -1, false, true, {}},
      {{"-port=9223372036854775807"}, "默认", INT64_MAX, false, true, {}},
      {{"-port=-9223372036854775808"}, "默认", INT64_MIN, false, true, {}},
      {{"-flag"}, "默认", 7, true, true, {}},
      {{"--flag=true", "-other=0"}, "默认", 7, true, false, {}},
      {{"-flag=T", "-other=False"}, "默认", 7, true, false, {}},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-other", "false", "-flag"}, "默认", 7, false, true, {"false", "-flag"}},
      {{"-flag", "x", "-port", "1"}, "默认", 7, true, true, {"x", "-port", "1"}},
      {{"-", "-flag"}, "默认", 7, false, true, {"-", "-flag"}},
      {{"--", "-flag"}, "默认", 7, false, true, {"-flag"}},
      {{"-port", "1", "-port", "2"}, "默认", 2, false, true, {}},  // the last one wins
  };
  for (const auto& c : cases) {
    Values v;
    OptionSet set = makeSet(v);
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(set.parse(c.args), OptionSet::Outcome::ok) << set.error();
    EXPECT_EQ(v.name, c.name);
    EXPECT_EQ(v.port, c.port);
    EXPECT_EQ(v.flag, c.flag);
    EXPECT_EQ(v.other, c.other);
    EXPECT_EQ(set.remaining(), c.remaining);
  }
}

TEST(OptionSetTest, RefusedForms) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-bogus"}, "未知选项：-bogus"},
      {{"--bogus=1"}, "未知选项：-bogus"},
      {{"-name"}, "选项 -name 需要一个值"},
      {{"-port"}, "选项 -port 需要一个值"},
      {{"-port", "abc"}, "选项 -port 的值无效：abc"},
      {{"-port=1.5"}, "选项 -port 的值无效：1.5"},
      {{"-port= 1"}, "选项 -port 的值无效： 1"},
      {{"-port=0x10"}, "选项 -port 的值无效：0x10"},
      {{"-port="}, "选项 -port 的值无效："},
      {{"-port=9223372036854775808"}, "选项 -port 的值无效：9223372036854775808"},
      {{"-flag=yes"}, "选项 -flag 的值无效：yes"},
      {{"-flag="}, "选项 -flag 的值无效："},
      {{"---name", "x"}, "选项格式错误：---name"},
      {{"-=x"}, "选项格式错误：-=x"},
  };
  for (const auto& [args, message] : cases) {
    Values v;
    OptionSet set = makeSet(v);
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(set.parse(args), OptionSet::Outcome::error);
    EXPECT_EQ(set.error(), message);
  }
}

TEST(OptionSetTest, HelpIsRecognisedInEveryForm) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-help"}, {"-port", "3", "-h"}}) {
    Values v;
    OptionSet set = makeSet(v);
    EXPECT_EQ(set.parse(args), OptionSet::Outcome::help) << testing::PrintToString(args);
  }
  // After the end of the options, -h is just an argument.
  Values v;
  OptionSet set = makeSet(v);
  EXPECT_EQ(set.parse({"x", "-h"}), OptionSet::Outcome::ok);
}

TEST(OptionSetTest, UsageListsEveryOptionWithHelpAndDefault) {
  Values v;
  OptionSet set = makeSet(v);
  EXPECT_EQ(set.usage(),
            "用法：prog [选项]\n"
            "  -flag\n    \t开关（默认 false）\n"
            "  -name 文本\n    \t名称（默认 \"默认\"）\n"
            "  -other\n    \t另一个（默认 true）\n"
            "  -port 整数\n    \t端口（默认 7）\n");
}

}  // namespace
}  // namespace zelt
