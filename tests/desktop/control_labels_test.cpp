#include "desktop/control_labels.h"

#include <gtest/gtest.h>

#include <sstream>

#include "system/paths.h"
#include "system/process.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;

std::string buttonsJson(std::size_t n) {
  std::string list;
  for (std::size_t i = 0; i < n; ++i) list += (i ? "," : "") + std::to_string(1000 + i);
  return "{\"window\":4660,\"buttons\":[" + list + "]}";
}

std::string padded(std::string json, std::size_t size) {
  json.resize(size, ' ');
  return json;
}

TEST(ControlLabelsTest, DecodeRequest) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"one button", R"({"window":4660,"buttons":[4661]})", true},
      {"96 buttons", buttonsJson(96), true},
      {"97 buttons", buttonsJson(97), false},
      {"no buttons", R"({"window":4660,"buttons":[]})", false},
      {"buttons null", R"({"window":4660,"buttons":null})", false},
      {"buttons missing", R"({"window":4660})", false},
      {"window 0", R"({"window":0,"buttons":[1]})", false},
      {"window missing", R"({"buttons":[1]})", false},
      {"window null", R"({"window":null,"buttons":[1]})", false},
      {"largest handle", R"({"window":18446744073709551615,"buttons":[18446744073709551615]})", true},
      {"handle beyond 64 bits", R"({"window":18446744073709551616,"buttons":[1]})", false},
      {"negative handle", R"({"window":1,"buttons":[-1]})", false},
      {"handle as text", R"({"window":"1","buttons":[1]})", false},
      {"fractional handle", R"({"window":1.5,"buttons":[1]})", false},
      {"unknown key", R"({"window":1,"buttons":[1],"extra":true})", false},
      {"trailing data", R"({"window":1,"buttons":[1]}x)", false},
      {"two values", R"({"window":1,"buttons":[1]}{"window":1,"buttons":[1]})", false},
      {"an array", R"([1,2])", false},
      {"empty", "", false},
      {"exactly 4096 bytes", padded(R"({"window":1,"buttons":[1]})", 4096), true},
      {"4097 bytes", padded(R"({"window":1,"buttons":[1]})", 4097), false},
      {"far too long", padded(R"({"window":1,"buttons":[1]})", 100000), false},
      {"surrounding white space", " \n{\"window\":1,\"buttons\":[1]}\r\n", true},
      {"invalid UTF-8", "{\"window\":1,\"buttons\":[1],\"\xff\":1}", false},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    Result<ControlLabelsRequest> r = decodeControlLabels(in);
    EXPECT_EQ(r.ok(), c.ok) << c.what;
  }
  std::istringstream in(R"({"buttons":[3,2,18446744073709551615],"window":4660})");
  Result<ControlLabelsRequest> r = decodeControlLabels(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->window, 4660u);
  EXPECT_EQ(r->buttons, (std::vector<std::uint64_t>{3, 2, 18446744073709551615u}));
}

TEST(ControlLabelsTest, RefusedRequestWritesNothing) {
  for (const std::string& text : {buttonsJson(97), std::string(R"({"window":0,"buttons":[1]})"),
                                  padded(R"({"window":1,"buttons":[1]})", 4097)}) {
    std::istringstream in(text);
    std::ostringstream out;
    EXPECT_EQ(runControlLabelsHelper(in, out), 1);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ControlLabelsTest, ParseAnswer) {
  auto entries = [](std::size_t n) {
    std::string s = "{";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"c" : "\"c") + std::to_string(i) + "\":\"OK\"";
    return s + "}";
  };
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::size_t> entries;  // none: refused
  };
  const Case cases[] = {
      {"one label", "{\"c1a\":\"保存\"}\n", 1},
      {"empty object", "{}", 0},
      {"96 entries", entries(96), 96},
      {"97 entries", entries(97), std::nullopt},
      {"key of 32 bytes", "{\"" + std::string(32, 'k') + "\":\"x\"}", 1},
      {"key of 33 bytes", "{\"" + std::string(33, 'k') + "\":\"x\"}", std::nullopt},
      {"value of 128 bytes", "{\"c1\":\"" + std::string(128, 'v') + "\"}", 1},
      {"value of 129 bytes", "{\"c1\":\"" + std::string(129, 'v') + "\"}", std::nullopt},
      {"value of 43 Chinese characters (129 bytes)", "{\"c1\":\"" + [] {
         std::string s;
         for (int i = 0; i < 43; ++i) s += "键";
         return s;
       }() + "\"}", std::nullopt},
      {"number value", "{\"c1\":1}", std::nullopt},
      {"null value", "{\"c1\":null}", std::nullopt},
      {"object value", "{\"c1\":{}}", std::nullopt},
      {"an array", "[\"x\"]", std::nullopt},
      {"a string", "\"x\"", std::nullopt},
      {"trailing data", "{\"c1\":\"x\"}x", std::nullopt},
      {"two objects", "{}{}", std::nullopt},
      {"cut short", "{\"c1\":\"x", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ControlLabels> labels = parseControlLabels(c.text);
    ASSERT_EQ(labels.has_value(), c.entries.has_value()) << c.what;
    if (labels) {
      EXPECT_EQ(labels->size(), *c.entries) << c.what;
    }
  }
  std::optional<ControlLabels> labels = parseControlLabels("{\"c1a\":\"保存\",\"c2b\":\" Open \"}");
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (ControlLabels{{"c1a", "保存"}, {"c2b", " Open "}}));
}

TEST(ControlLabelsTest, ControlIds) {
  EXPECT_EQ(controlId(0x1a2b), "c1a2b");
  EXPECT_EQ(controlId(1), "c1");
  EXPECT_EQ(controlId(0xffffffffffffffffu), "cffffffffffffffff");
}

// The client's own executable, beside this test program's folder.
std::filesystem::path clientProgram() {
  return currentExecutable().parent_path() / std::filesystem::u8path(ZELT_DESKTOP_RELATIVE);
}

// The real program refuses bad requests with exit code 1 and writes nothing at all.
TEST(ControlLabelsTest, RealHelperRefusesBadRequests) {
  ASSERT_TRUE(std::filesystem::exists(clientProgram())) << clientProgram();
  const std::string cases[] = {
      buttonsJson(97),
      R"({"window":0,"buttons":[1]})",
      padded(R"({"window":1,"buttons":[1]})", 4097),
      R"({"window":1,"buttons":[1],"unknown":1})",
      R"({"window":1,"buttons":[1]} {})",
      "",
  };
  for (const std::string& input : cases) {
    ProcessSpec spec;
    spec.program = clientProgram();
    spec.args = {std::string(kControlLabelsSwitch)};
    spec.input = input;
    spec.timeLimit = 30s;
    Result<ProcessResult> r = runProcess(Context(), spec);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, 1) << input.substr(0, 80);
    EXPECT_EQ(r->output, "") << input.substr(0, 80);
    EXPECT_EQ(r->errorOutput, "") << input.substr(0, 80);
  }
}

// Through the caller: the refusals, and (where UI Automation does not exist) a valid request
// too, give no labels.
TEST(ControlLabelsTest, CallerGetsNoneFromTheRealHelper) {
  EXPECT_EQ(controlLabelsFrom(clientProgram(), 0, {1}), std::nullopt);
  std::vector<std::uint64_t> many(97, 1);
  EXPECT_EQ(controlLabelsFrom(clientProgram(), 1, many), std::nullopt);
  EXPECT_EQ(controlLabelsFrom(clientProgram(), 1, {}), std::nullopt);
}

}  // namespace
}  // namespace zelt
