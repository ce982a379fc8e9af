#include "core/json.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/timefmt.h"

namespace zelt {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

struct Inner {
  int count = 0;
  std::string label;
  bool operator==(const Inner&) const = default;
  static constexpr auto jsonFields =
      std::make_tuple(jsonField("count", &Inner::count), jsonField("label", &Inner::label));
};

struct Body {
  bool allow = false;
  std::string name;
  std::int64_t big = 0;
  std::int32_t i32 = 0;
  std::uint8_t small = 0;
  std::uint64_t u64 = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::vector<int> numbers;
  std::map<std::string, int> counts;
  Inner inner;
  std::optional<Inner> extra;
  std::vector<Inner> items;
  Json raw;
  SystemTime at = kZeroTime;
  bool operator==(const Body&) const = default;
  static constexpr auto jsonFields = std::make_tuple(
      jsonField("allow", &Body::allow), jsonField("name", &Body::name), jsonField("big", &Body::big),
      jsonField("i32", &Body::i32), jsonField("small", &Body::small), jsonField("u64", &Body::u64),
      jsonField("ratio", &Body::ratio), jsonField("note", &Body::note), jsonField("numbers", &Body::numbers),
      jsonField("counts", &Body::counts), jsonField("inner", &Body::inner), jsonField("extra", &Body::extra),
      jsonField("items", &Body::items), jsonField("raw", &Body::raw), jsonField("at", &Body::at));
};

constexpr std::size_t kLimit = 1 << 16;

struct AcceptCase {
  std::string_view name;
  std::string text;
  std::function<void(const Body&)> check;
};

TEST(DecodeStrict, Accepts) {
  const AcceptCase cases[] = {
      {"empty object keeps defaults", "{}", [](const Body& b) { EXPECT_EQ(b, Body{}); }},
      {"top-level null changes nothing", " null ", [](const Body& b) { EXPECT_EQ(b, Body{}); }},
      {"boolean", R"({"allow":true})", [](const Body& b) { EXPECT_TRUE(b.allow); }},
      {"white space around", " \t\r\n{ \"allow\" : true } \n\t\r ", [](const Body& b) { EXPECT_TRUE(b.allow); }},
      {"duplicate key: last wins", R"({"allow":true,"allow":false,"name":"a","name":"b"})",
       [](const Body& b) {
         EXPECT_FALSE(b.allow);
         EXPECT_EQ(b.name, "b");
       }},
      {"escapes and surrogate pair", R"({"name":"\u4e2d\ud83d\ude00\n\"\/\\"})",
       [](const Body& b) { EXPECT_EQ(b.name, "中\xF0\x9F\x98\x80\n\"/\\"); }},
      {"raw UTF-8", R"({"name":"请求格式错误"})", [](const Body& b) { EXPECT_EQ(b.name, "请求格式错误"); }},
      {"int64 bounds", R"({"big":9223372036854775807,"i32":-2147483648})",
       [](const Body& b) {
         EXPECT_EQ(b.big, std::numeric_limits<std::int64_t>::max());
         EXPECT_EQ(b.i32, std::numeric_limits<std::int32_t>::min());
       }},
      {"int64 minimum", R"({"big":-9223372036854775808})",
       [](const Body& b) { EXPECT_EQ(b.big, std::numeric_limits<std::int64_t>::min()); }},
      {"2^53+1 stays exact in an integer", R"({"big":9007199254740993})",
       [](const Body& b) { EXPECT_EQ(b.big, 9007199254740993LL); }},
      {"2^53+1 rounds in a double", R"({"ratio":9007199254740993})",
       [](const Body& b) { EXPECT_EQ(b.ratio, 9007199254740992.0); }},
      {"uint64 maximum", R"({"u64":18446744073709551615,"small":255})",
       [](const Body& b) {
         EXPECT_EQ(b.u64, std::numeric_limits<std::uint64_t>::max());
         EXPECT_EQ(b.small, 255);
       }},
      {"minus zero integer", R"({"big":-0})", [](const Body& b) { EXPECT_EQ(b.big, 0); }},
      {"double forms", R"({"ratio":-0.0})", [](const Body& b) { EXPECT_TRUE(std::signbit(b.ratio)); }},
      {"double exponent", R"({"ratio":1.5E-7})", [](const Body& b) { EXPECT_EQ(b.ratio, 1.5e-7); }},
      {"double underflow reads as zero", R"({"ratio":1e-400})", [](const Body& b) { EXPECT_EQ(b.ratio, 0.0); }},
      {"integer into double", R"({"ratio":3})", [](const Body& b) { EXPECT_EQ(b.ratio, 3.0); }},
      {"optional text", R"({"note":"x"})", [](const Body& b) { EXPECT_EQ(b.note, "x"); }},
      {"nested record", R"({"inner":{"count":3,"label":"中文"}})",
       [](const Body& b) { EXPECT_EQ(b.inner, (Inner{3, "中文"})); }},
      {"optional record", R"({"extra":{"count":5}})",
       [](const Body& b) {
         ASSERT_TRUE(b.extra);
         EXPECT_EQ(*b.extra, (Inner{5, ""}));
       }},
      {"list of records", R"({"items":[{"count":1},{"label":"b"},{}]})",
       [](const Body& b) { EXPECT_EQ(b.items, (std::vector<Inner>{{1, ""}, {0, "b"}, {0, ""}})); }},
      {"list of integers with null element", R"({"numbers":[1,null,3]})",
       [](const Body& b) { EXPECT_EQ(b.numbers, (std::vector<int>{1, 0, 3})); }},
      {"map", R"({"counts":{"b":2,"a":1}})",
       [](const Body& b) { EXPECT_EQ(b.counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}})); }},
      {"raw value keeps order", R"({"raw":{"z":1,"a":[true,null,"x",1.5]}})",
       [](const Body& b) { EXPECT_EQ(encodeJson(b.raw), R"({"z":1,"a":[true,null,"x",1.5]})"); }},
      {"time", R"({"at":"2026-10-22T17:05:03.5+08:00"})",
       [](const Body& b) { EXPECT_EQ(formatRFC3339(b.at, 0), "2026-10-22T09:05:03.5Z"); }},
      {"zero time", R"({"at":"0001-01-01T00:00:00Z"})", [](const Body& b) { EXPECT_TRUE(isZeroTime(b.at)); }},
      {"raw nesting at the limit", R"({"raw":)" + std::string(kMaxJsonDepth - 1, '[') +
                                       std::string(kMaxJsonDepth - 1, ']') + "}",
       [](const Body& b) { EXPECT_TRUE(b.raw.is_array()); }},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    Body body;
    const Error e = decodeStrict(c.text, body, kLimit);
    ASSERT_FALSE(e) << e.message();
    c.check(body);
  }
}

struct RefuseCase {
  std::string_view name;
  std::string text;
  std::string_view detail;  // a part of the diagnostic
};

TEST(DecodeStrict, Refuses) {
  const RefuseCase cases[] = {
      {"empty text", "", "parse error"},
      {"only white space", "  \n", "parse error"},
      {"trailing brace", R"({"allow":true}})", "parse error"},
      {"two values", R"({"allow":true}{"allow":false})", "parse error"},
      {"two values with space", R"({} {})", "parse error"},
      {"trailing garbage", R"({"allow":true} x)", "parse error"},
      {"trailing NUL", "{}\0"s, "NUL byte"},
      {"NUL before more data", "{}\0{\"allow\":true}"s, "NUL byte"},
      {"NUL inside a string", "{\"name\":\"a\0\"}"s, "NUL byte"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"comment", R"({"allow":true /* yes */})", "parse error"},
      {"single quotes", R"({'allow':true})", "parse error"},
      {"trailing comma", R"({"allow":true,})", "parse error"},
      {"unquoted key", R"({allow:true})", "parse error"},
      {"NaN literal", R"({"ratio":NaN})", "parse error"},
      {"leading zero", R"({"big":01})", "parse error"},
      {"plus sign", R"({"big":+1})", "parse error"},
      {"raw control character", "{\"name\":\"a\x01\"}", "parse error"},
      {"invalid UTF-8 byte", "{\"name\":\"\xFF\"}", "parse error"},
      {"truncated UTF-8", "{\"name\":\"\xE4\xB8\"}", "parse error"},
      {"overlong UTF-8", "{\"name\":\"\xC0\xAF\"}", "parse error"},
      {"encoded surrogate", "{\"name\":\"\xED\xA0\x80\"}", "parse error"},
      {"invalid UTF-8 in a key", "{\"\xFF\":1}", "parse error"},
      {"lone high surrogate escape", R"({"name":"\ud800"})", "parse error"},
      {"high surrogate then text", R"({"name":"\ud800x"})", "parse error"},
      {"lone low surrogate escape", R"({"name":"\udc00"})", "parse error"},
      {"unknown key", R"({"allow":true,"nope":1})", "unknown key at $.nope"},
      {"unknown key with odd name", R"({"a b":1})", R"(unknown key at $."a b")"},
      {"case differs", R"({"Allow":true})", "unknown key at $.Allow"},
      {"nested unknown key", R"({"inner":{"count":1,"nope":2}})", "unknown key at $.inner.nope"},
      {"unknown key in optional record", R"({"extra":{"nope":1}})", "unknown key at $.extra.nope"},
      {"unknown key in a list element", R"({"items":[{"count":1},{"bad":1}]})", "unknown key at $.items[1].bad"},
      {"text for boolean", R"({"allow":"true"})", "expected boolean, got string at $.allow"},
      {"number for boolean", R"({"allow":1})", "expected boolean, got integer at $.allow"},
      {"number for text", R"({"name":5})", "expected string, got integer at $.name"},
      {"object for text", R"({"name":{}})", "expected string, got object at $.name"},
      {"fraction for integer", R"({"big":1.5})", "expected an integer"},
      {"1.0 for integer", R"({"big":1.0})", "expected an integer"},
      {"exponent for integer", R"({"big":1e2})", "expected an integer"},
      {"2^63 for int64", R"({"big":9223372036854775808})", "out of range at $.big"},
      {"below int64", R"({"big":-9223372036854775809})", "expected an integer"},
      {"2^64 for uint64", R"({"u64":18446744073709551616})", "expected an integer"},
      {"negative for uint64", R"({"u64":-1})", "out of range at $.u64"},
      {"256 for uint8", R"({"small":256})", "out of range at $.small"},
      {"negative for uint8", R"({"small":-1})", "out of range at $.small"},
      {"above int32", R"({"i32":2147483648})", "out of range at $.i32"},
      {"below int32", R"({"i32":-2147483649})", "out of range at $.i32"},
      {"text for double", R"({"ratio":"1"})", "expected number, got string at $.ratio"},
      {"double overflow", R"({"ratio":1e400})", "overflow"},
      {"overflow inside raw value", R"({"raw":[-1e999]})", "overflow"},
      {"object for list", R"({"numbers":{}})", "expected array, got object at $.numbers"},
      {"bad list element", R"({"numbers":[1,"2"]})", "expected integer, got string at $.numbers[1]"},
      {"list for map", R"({"counts":[]})", "expected object, got array at $.counts"},
      {"bad map value", R"({"counts":{"a":"x"}})", "at $.counts.a"},
      {"list for record", R"({"inner":[]})", "expected object, got array at $.inner"},
      {"bad time", R"({"at":"yesterday"})", "invalid RFC 3339 time at $.at"},
      {"number for time", R"({"at":0})", "expected a time string, got integer at $.at"},
      {"top-level array", "[]", "expected object, got array at $"},
      {"top-level text", R"("allow")", "expected object, got string at $"},
      {"top-level number", "1", "expected object, got integer at $"},
      {"top-level boolean", "true", "expected object, got boolean at $"},
      {"nesting too deep", R"({"raw":)" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}",
       "nested too deeply"},
      {"deep nesting that never closes", std::string(kLimit, '['), "nested too deeply"},
  };
  for (const RefuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Body body;
    const Error e = decodeStrict(c.text, body, kLimit);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find(c.detail), std::string::npos) << e.message();
  }
}

TEST(DecodeStrict, SizeLimitIsInclusive) {
  const std::string text = R"({"name":"中文"})";
  Body body;
  EXPECT_FALSE(decodeStrict(text, body, text.size()));
  EXPECT_EQ(body.name, "中文");
  Body other;
  const Error e = decodeStrict(text, other, text.size() - 1);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("longer than"), std::string::npos) << e.message();
  EXPECT_EQ(other, Body{});
  // White space counts too.
  EXPECT_TRUE(decodeStrict(text + " ", other, text.size()));
}

TEST(DecodeStrict, NullLeavesValuesButEmptiesContainers) {
  Body body;
  body.allow = true;
  body.name = "x";
  body.big = 5;
  body.ratio = 2.5;
  body.inner = {3, "l"};
  body.note = "n";
  body.extra = Inner{1, ""};
  body.numbers = {1};
  body.counts = {{"a", 1}};
  body.raw = 1;
  const SystemTime at = SystemTime(std::chrono::seconds(1000));
  body.at = at;
  const Error e = decodeStrict(
      R"({"allow":null,"name":null,"big":null,"ratio":null,"inner":null,"note":null,"extra":null,)"
      R"("numbers":null,"counts":null,"raw":null,"at":null})",
      body, kLimit);
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(body.allow);
  EXPECT_EQ(body.name, "x");
  EXPECT_EQ(body.big, 5);
  EXPECT_EQ(body.ratio, 2.5);
  EXPECT_EQ(body.inner, (Inner{3, "l"}));
  EXPECT_EQ(body.at, at);
  EXPECT_FALSE(body.note);
  EXPECT_FALSE(body.extra);
  EXPECT_TRUE(body.numbers.empty());
  EXPECT_TRUE(body.counts.empty());
  EXPECT_TRUE(body.raw.is_null());
}

TEST(DecodeStrict, RecordsMergeListsReplaceMapsAdd) {
  Body body;
  body.inner = {3, "kept"};
  body.extra = Inner{7, "kept too"};
  body.numbers = {1, 2, 3};
  body.counts = {{"a", 1}};
  const Error e =
      decodeStrict(R"({"inner":{"count":4},"extra":{"count":8},"numbers":[9],"counts":{"b":2}})", body, kLimit);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(body.inner, (Inner{4, "kept"}));
  EXPECT_EQ(body.extra, (Inner{8, "kept too"}));
  EXPECT_EQ(body.numbers, (std::vector<int>{9}));
  EXPECT_EQ(body.counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
}

TEST(DecodeStrict, OtherTopLevelTargets) {
  std::vector<int> list;
  EXPECT_FALSE(decodeStrict("[1,2]", list, 100));
  EXPECT_EQ(list, (std::vector<int>{1, 2}));
  EXPECT_TRUE(decodeStrict("{}", list, 100));
  std::map<std::string, std::vector<Inner>> groups;
  EXPECT_FALSE(decodeStrict(R"({"g":[{"count":1}]})", groups, 100));
  EXPECT_EQ(groups["g"], (std::vector<Inner>{{1, ""}}));
  EXPECT_TRUE(decodeStrict(R"({"g":[{"x":1}]})", groups, 100));
  Json any;
  EXPECT_FALSE(decodeStrict(R"([1,{"a":null}])", any, 100));
  EXPECT_EQ(encodeJson(any), R"([1,{"a":null}])");
  std::string text;
  EXPECT_FALSE(decodeStrict(R"("hi")", text, 100));
  EXPECT_EQ(text, "hi");
}

TEST(DecodeJson, SkipsUnknownKeysButNotWrongTypes) {
  Body body;
  EXPECT_FALSE(decodeJson(R"({"unknown":1,"inner":{"x":[1],"count":2},"allow":true})", body, kLimit));
  EXPECT_TRUE(body.allow);
  EXPECT_EQ(body.inner.count, 2);
  EXPECT_TRUE(decodeJson(R"({"unknown":1,"allow":"yes"})", body, kLimit));
  EXPECT_TRUE(decodeJson(R"({"allow":true} 1)", body, kLimit));
}

TEST(FromJson, ReadsAParsedValue) {
  Json value = Json::object();
  value["count"] = 4;
  value["label"] = "x";
  Inner inner;
  EXPECT_FALSE(fromJson(value, inner));
  EXPECT_EQ(inner, (Inner{4, "x"}));
  value["more"] = 1;
  EXPECT_TRUE(fromJson(value, inner));
  EXPECT_FALSE(fromJson(value, inner, UnknownKeys::ignore));
  // Values built in code are checked like parsed ones.
  Json bad = Json::object();
  bad["count"] = 0.5;
  EXPECT_TRUE(fromJson(bad, inner));
  Json huge = Json::object();
  huge["ratio"] = std::numeric_limits<double>::infinity();
  Body body;
  EXPECT_TRUE(fromJson(huge, body));
}

struct Shape {
  std::string type;
  double x = 0;
  double width = 0;
  std::optional<double> toX;
  std::string text;
  std::vector<std::string> tags;
  bool filled = false;
  Json extra;
  SystemTime at = kZeroTime;
  static constexpr auto jsonFields = std::make_tuple(
      jsonField("type", &Shape::type), jsonField("x", &Shape::x), jsonField("width", &Shape::width, omitEmpty),
      jsonField("to_x", &Shape::toX, omitEmpty), jsonField("text", &Shape::text, omitEmpty),
      jsonField("tags", &Shape::tags, omitEmpty), jsonField("filled", &Shape::filled, omitEmpty),
      jsonField("extra", &Shape::extra, omitEmpty), jsonField("at", &Shape::at, omitEmpty));
};

TEST(ToJson, FieldOrderAndOmitEmpty) {
  const struct {
    Shape shape;
    std::string_view json;
  } cases[] = {
      {Shape{}, R"({"type":"","x":0})"},
      {Shape{"rect", 1e-7, 62.5, 0.0, "", {}, false, nullptr, kZeroTime},
       R"({"type":"rect","x":1e-7,"width":62.5,"to_x":0})"},
      {Shape{"text", -0.0, 0, std::nullopt, "<b>", {"a", ""}, true, Json::array(), kZeroTime},
       R"({"type":"text","x":-0,"text":"\u003cb\u003e","tags":["a",""],"filled":true,"extra":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJson(toJson(c.shape)), c.json);
}

TEST(ToJson, WritesEveryMemberTypeAndReadsBack) {
  Body body;
  body.allow = true;
  body.name = "名字</script>";
  body.big = std::numeric_limits<std::int64_t>::min();
  body.i32 = -7;
  body.small = 200;
  body.u64 = std::numeric_limits<std::uint64_t>::max();
  body.ratio = 1e21;
  body.note = std::nullopt;
  body.numbers = {3, 1};
  body.counts = {{"b", 2}, {"a", 1}};
  body.inner = {1, "i"};
  body.extra = Inner{2, "e"};
  body.items = {{3, ""}};
  body.raw = Json::parse(R"({"k":[1,2.5]})");
  EXPECT_EQ(encodeJson(toJson(body)),
            R"({"allow":true,"name":"名字\u003c/script\u003e","big":-9223372036854775808,"i32":-7,"small":200,)"
            R"("u64":18446744073709551615,"ratio":1e+21,"note":null,"numbers":[3,1],"counts":{"a":1,"b":2},)"
            R"("inner":{"count":1,"label":"i"},"extra":{"count":2,"label":"e"},"items":[{"count":3,"label":""}],)"
            R"("raw":{"k":[1,2.5]},"at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(encodeReply(body), encodeJson(body) + "\n");

  body.at = SystemTime(std::chrono::milliseconds(1761123903250));
  Body back;
  const Error e = decodeStrict(encodeJson(body), back, kLimit);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(back, body);
}

TEST(EncodeJson, StringEscapes) {
  const struct {
    std::string text;
    std::string_view json;
  } cases[] = {
      {"", R"("")"},
      {"plain text / slash", R"("plain text / slash")"},
      {"</script>", R"("\u003c/script\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"中文😀", R"("中文😀")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // the neighbours stay raw
      {"\xFF", R"("\ufffd")"},
      {"a\xE4\xB8", R"("a\ufffd\ufffd")"},
      {"\xE4\xB8中", R"("\ufffd\ufffd中")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeJson(Json(c.text)), c.json) << c.text;
    // Keys are written the same way.
    Json object = Json::object();
    object[c.text] = 1;
    EXPECT_EQ(encodeJson(object), "{" + std::string(c.json) + ":1}");
  }
}

TEST(EncodeJson, Numbers) {
  Json list = Json::array();
  for (double v : {0.0, -0.0, 1.0, -1.0, 0.1, 1.0 / 3, 1e-6, 9.99e-7, 1e-7, 1.5e-7, 1e20, 1e21, 123456.0, 1e6,
                   1234567.0, 5e-324, std::numeric_limits<double>::max(), -62.5}) {
    list.push_back(v);
  }
  list.push_back(std::numeric_limits<std::int64_t>::min());
  list.push_back(std::numeric_limits<std::uint64_t>::max());
  list.push_back(std::nan(""));
  list.push_back(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(encodeJson(list),
            "[0,-0,1,-1,0.1,0.3333333333333333,0.000001,9.99e-7,1e-7,1.5e-7,100000000000000000000,1e+21,"
            "123456,1000000,1234567,5e-324,1.7976931348623157e+308,-62.5,"
            "-9223372036854775808,18446744073709551615,null,null]");
}

TEST(EncodeJson, StructureAndOrder) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({true, false, nullptr, Json::object(), Json::array()});
  v["c"] = Json::object({{"z", "y"}, {"x", 1.5}});
  EXPECT_EQ(encodeJson(v), R"({"b":1,"a":[true,false,null,{},[]],"c":{"z":"y","x":1.5}})");
  EXPECT_EQ(encodeReply(v), encodeJson(v) + "\n");
  EXPECT_EQ(encodeJson(Json()), "null");
  std::string out = "x";
  appendJson(out, Json(2));
  EXPECT_EQ(out, "x2");
}

TEST(EncodeJson, ParsedTextComesBackTheSame) {
  const std::string_view texts[] = {
      R"({"z":[1,-2,3.25,"\u003c\u2028"],"a":{"":null,"k":false},"n":-0.5,"big":18446744073709551615})",
      R"([[],{},"中文\u0026",1e-7,1e+21,0.000001,-9223372036854775808])",
  };
  for (std::string_view text : texts) {
    Result<Json> doc = parseJson(text, 1000);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(encodeJson(*doc), text);
  }
}

}  // namespace
}  // namespace zelt
