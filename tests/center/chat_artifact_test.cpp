// "create_file" chat steps against the fake center: a file of every kind stored once per receipt
// with its record, a step delivered again, a different spec under the same receipt, a folder
// left without a record, a stop or sign-out while the file is made, and pictures of the image
// model with their limits. What is on disk is read back without the code under test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stop_token>

#include <zlib.h>

#include "center/crash_points.h"
#include "center/loop_fixture.h"
#include "core/text.h"
#include "core/token.h"
#include "generate.h"
#include "spec.h"
#include "workspace/artifacts.h"

namespace zelt::test {
namespace {

namespace fs = std::filesystem;

const std::string kReceipt = "00112233445566778899aabbccddeeff";
const std::string kSep(1, static_cast<char>(fs::path::preferred_separator));

// ---- PNG pictures made here with zlib alone ----

void chunk(std::string& out, const char* type, const std::string& data) {
  auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type) + data;
  out += typed;
  be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// A grey-scale PNG of width × height with a text chunk of its own (which a re-encoding would
// drop), whole and valid.
std::string makePNG(std::uint32_t width, std::uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits, grey, deflate, filter 0, no interlace
  chunk(out, "IHDR", header);
  chunk(out, "tEXt", std::string("Comment\0made by the test", 24));
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (std::uint32_t x = 0; x < width; ++x) raw.push_back(static_cast<char>((x + y) & 0xff));
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                     static_cast<uLong>(raw.size())),
            Z_OK);
  packed.resize(size);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

// Everything under a folder, links not followed: path → type and, for files, the bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = pathToUtf8(fs::relative(it->path(), root));
    if (fs::is_directory(fs::symlink_status(it->path()))) {
      out[rel] = "folder";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ChatArtifactTest : public LoopTest {
protected:
  void SetUp() override {
    LoopTest::SetUp();
    writeCloudFile(signedIn(device.token, device.deviceID));
    CloudOptions o = options();
    o.clock = &clock;
    o.afterArtifactMade = [this](const Context& context) {
      if (afterMade) afterMade(context);
    };
    cloud = mustMake(std::move(o));
    ASSERT_TRUE(cloud);
  }

  ChatReceipt run(Json artifact, const std::string& receipt = kReceipt, const Context& context = Context()) {
    ChatDispatch dispatch;
    dispatch.conversationID = "c1";
    dispatch.executionID = "e1";
    dispatch.receipt = receipt;
    dispatch.index = 3;
    dispatch.step.action = "create_file";
    dispatch.step.artifact = std::move(artifact);
    return cloud->executeChatStep(context, cloud->snapshot(), dispatch);
  }
  fs::path ws() { return fs::path(pathFromUtf8(workspace())); }
  fs::path folder(const std::string& receipt = kReceipt) { return ws() / pathFromUtf8("AI-作品-" + receipt); }
  std::vector<std::string> artifactFolders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ws())) {
      const std::string name = pathToUtf8(e.path().filename());
      if (name.starts_with("AI-作品-")) out.push_back(name);
    }
    return out;
  }
  void imageReply(const std::string& base64) {
    center.aiReply(kCenterImagePath, CannedReply::json(200, encodeJson(Json{{"base64", base64}})));
  }

  std::function<void(const Context&)> afterMade;
};

Json specOf(const std::string& kind, const std::string& filename) {
  Json spec{{"kind", kind}, {"filename", filename}, {"title", "季度报告"}, {"paragraphs", {"第一段", "第二段"}}};
  if (kind == "xlsx") spec["sheets"] = Json::array({Json{{"name", "数据"}, {"rows", {{Json{{"text", "a"}}, Json{{"number", 1}}}}}}});
  if (kind == "pptx") spec["slides"] = Json::array({Json{{"title", "第一页"}, {"bullets", {"要点"}}}});
  if (kind == "svg" || kind == "png") spec["diagram"] = Json{{"nodes", {"开始", "结束"}}, {"edges", {{0, 1}}}};
  if (kind == "csv") spec["tables"] = Json::array({Json{{"headers", {"名称", "数量"}}, {"rows", Json::array({Json::array({"苹果", "3"})})}}});
  if (kind == "image") spec = Json{{"kind", "image"}, {"filename", filename}, {"prompt", "一只猫"}};
  return spec;
}

TEST_F(ChatArtifactTest, EveryKindIsStoredOnceWithItsRecord) {
  const std::pair<const char*, const char*> kinds[] = {
      {"docx", "报告.docx"}, {"xlsx", "销售.xlsx"}, {"pptx", "介绍.pptx"}, {"pdf", "Report.PDF"}, {"svg", "流程.svg"},
      {"png", "流程.png"},   {"txt", "说明.txt"},   {"md", "说明.md"},    {"csv", "清单.csv"},
  };
  int n = 0;
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(kind);
    char receipt[33];
    std::snprintf(receipt, sizeof receipt, "%032X", ++n);  // upper case is kept as it is
    const Json artifact = specOf(kind, name);
    clock.advance(std::chrono::seconds(1));
    ChatReceipt r = run(artifact, receipt);
    ASSERT_EQ(r.state, "done") << r.message;

    Result<office::Spec> spec = office::decodeSpec(encodeJson(artifact));
    ASSERT_TRUE(spec);
    Result<std::string> expected = office::Generate(*spec);
    ASSERT_TRUE(expected);
    const fs::path dir = folder(receipt);
    const std::string bytes = readFile(dir / pathFromUtf8(name));
    EXPECT_EQ(bytes, *expected);
    const std::string where = workspace() + kSep + "AI-作品-" + receipt + kSep + name;
    EXPECT_EQ(r.message, "已生成 " + std::string(name) + "（" + std::to_string(bytes.size()) + " 字节）。保存位置：" +
                             where + "。可点击“我的作品”查看和下载。");

    // The record, read as JSON text: the members in order, compact.
    const std::string recordText = readFile(dir / pathFromUtf8("作品信息.json"));
    const Json expectedRecord{{"id", receipt},
                              {"filename", name},
                              {"kind", kind},
                              {"path", std::string("AI-作品-") + receipt + kSep + name},
                              {"size", bytes.size()},
                              {"created", unixMillis(clock.now())},
                              {"owner", "cloud:" + device.deviceID},
                              {"sha256", sha256Hex(bytes)},
                              {"spec_hash", office::specHash(*spec)}};
    EXPECT_EQ(recordText, encodeJson(expectedRecord));
    if constexpr (fs::path::preferred_separator == '/') {
      // Modes as POSIX has them (Windows reports none of these bits).
      EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
      EXPECT_EQ(fs::status(dir / pathFromUtf8(name)).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(fs::status(dir / pathFromUtf8("作品信息.json")).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  auto lock = agent->lock();
  EXPECT_EQ(listArtifacts(agent->root(), "cloud:" + device.deviceID).size(), std::size(kinds));
}

TEST_F(ChatArtifactTest, AStepDeliveredAgainAnswersWithTheSavedArtifact) {
  ChatReceipt first = run(specOf("md", "笔记.md"));
  ASSERT_EQ(first.state, "done") << first.message;
  const auto before = tree(ws());
  clock.advance(std::chrono::minutes(5));
  ChatReceipt again = run(specOf("md", "笔记.md"));
  EXPECT_EQ(again.state, "done");
  EXPECT_EQ(again.message, "作品已保存：" + workspace() + kSep + "AI-作品-" + kReceipt + kSep + "笔记.md");
  EXPECT_EQ(tree(ws()), before);
  EXPECT_EQ(artifactFolders().size(), 1u);

  // The same receipt with another spec changes nothing.
  Json other = specOf("md", "笔记.md");
  other["title"] = "另一个标题";
  ChatReceipt mismatch = run(other);
  EXPECT_EQ(mismatch.state, "failed");
  EXPECT_EQ(mismatch.message, "作品回执内容不一致");
  EXPECT_EQ(tree(ws()), before);
}

TEST_F(ChatArtifactTest, AFolderWithoutARecordBlocksTheReceiptAndStaysAsItIs) {
  sandbox.write("workspace/AI-作品-" + kReceipt + "/笔记.md", "half");
  const auto before = tree(ws());
  ChatReceipt r = run(specOf("md", "笔记.md"));
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.message, "作品目录已存在或无法创建；请核对，未覆盖已有文件");
  EXPECT_EQ(tree(ws()), before);
}

TEST_F(ChatArtifactTest, RefusedStepsWriteNothing) {
  const struct {
    const char* what;
    Json artifact;
    std::string receipt;
    const char* message;
  } cases[] = {
      {"no spec", nullptr, kReceipt, "缺少作品内容"},
      {"a spec that is a text", "报告", kReceipt, "作品内容格式错误"},
      {"a spec with an unknown key", Json{{"kind", "md"}, {"filename", "a.md"}, {"x", 1}}, kReceipt, "作品内容格式错误"},
      {"a file name with a path", specOf("md", "../a.md"), kReceipt, "作品需要带正确扩展名的文件名，不能包含路径"},
      {"a reserved name", specOf("txt", "con.txt"), kReceipt, "不能使用系统保留文件名"},
      {"a receipt that is no id", specOf("md", "a.md"), "rc-1", "作品回执无效"},
      {"a receipt with a path", specOf("md", "a.md"), "../" + kReceipt.substr(3), "作品回执无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChatReceipt r = run(c.artifact, c.receipt);
    EXPECT_EQ(r.state, "failed");
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_TRUE(artifactFolders().empty());
  EXPECT_TRUE(center.calls("ai").empty());
}

// A stop, a cancel or a sign-out that comes while the file is made prevents the write.
TEST_F(ChatArtifactTest, AStopDuringGenerationLeavesNoFolder) {
  struct Case {
    const char* what;
    std::function<void(std::stop_source&)> stop;
    const char* state;
    const char* message;
  };
  const Case cases[] = {
      {"the step cancelled", [](std::stop_source& s) { s.request_stop(); }, "cancelled",
       "已请求停止；请核对电脑，已经完成的操作不会撤销"},
      {"chat execution stopped by the user",
       [this](std::stop_source&) {
         auto lock = agent->lock();
         cloud->setChatEnabled(false);
       },
       "failed", "账号授权已变化或任务已停止"},
      {"signed out", [this](std::stop_source&) { EXPECT_FALSE(disconnect(*cloud, "已退出，手机不能再控制此电脑")); },
       "failed", "账号授权已变化或任务已停止"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto lock = agent->lock();
      cloud->setChatEnabled(true);
    }
    std::stop_source source;
    int made = 0;
    afterMade = [&](const Context&) {
      ++made;
      c.stop(source);
    };
    ChatReceipt r = run(specOf("docx", "报告.docx"), kReceipt, Context(source.get_token()));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(artifactFolders().empty());
  }
}

// What a step's crash points see in this test program: the step stopped once its record is
// written, and a file of somebody else's put into the folder once the step's file is there.
std::stop_source* stopAtRecord = nullptr;
fs::path* foreignIn = nullptr;
void onArtifactPoint(std::string_view point) {
  if (point == "artifact-recorded" && stopAtRecord != nullptr) stopAtRecord->request_stop();
  if (point == "artifact-file-written" && foreignIn != nullptr) {
    std::ofstream(*foreignIn / fs::u8path("别人的.txt")) << "not ours";
  }
}

// A stop that comes after the record is written still ends the step without an artifact: what
// the step made goes, and only that.
TEST_F(ChatArtifactTest, AFailureAfterTheFolderRemovesWhatTheStepMade) {
  std::stop_source source;
  stopAtRecord = &source;
  crash::setHook(onArtifactPoint);
  ChatReceipt r = run(specOf("txt", "说明.txt"), kReceipt, Context(source.get_token()));
  EXPECT_EQ(r.state, "cancelled");
  EXPECT_TRUE(artifactFolders().empty());

  // Somebody else's file in the folder keeps it, with that file alone.
  std::stop_source second;
  stopAtRecord = &second;
  fs::path where = folder();
  foreignIn = &where;
  r = run(specOf("txt", "说明.txt"), kReceipt, Context(second.get_token()));
  crash::setHook(nullptr);
  stopAtRecord = nullptr;
  foreignIn = nullptr;
  EXPECT_EQ(r.state, "cancelled");
  EXPECT_EQ(tree(ws()), (std::map<std::string, std::string>{
                            {pathToUtf8(fs::path(pathFromUtf8("AI-作品-" + kReceipt))), "folder"},
                            {pathToUtf8(pathFromUtf8("AI-作品-" + kReceipt) / pathFromUtf8("别人的.txt")), "file not ours"}}));
}

TEST_F(ChatArtifactTest, APictureOfTheImageModelIsStoredAsReceived) {
  const std::string png = makePNG(64, 48);
  imageReply(base64Encode(png));
  ChatReceipt r = run(specOf("image", "猫.png"));
  ASSERT_EQ(r.state, "done") << r.message;
  EXPECT_EQ(readFile(folder() / pathFromUtf8("猫.png")), png);

  const auto calls = center.calls("ai");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].token, device.token);
  EXPECT_EQ(calls[0].json, (Json{{"path", "/api/ai/desktop/image"},
                                 {"body", Json{{"conversation_id", "c1"},
                                               {"execution_id", "e1"},
                                               {"receipt", kReceipt},
                                               {"index", 3}}}}));
  auto lock = agent->lock();
  Result<ArtifactRecord> record = readArtifact(agent->root(), kReceipt, "");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->Kind, "image");
  EXPECT_EQ(record->SHA256, sha256Hex(png));
}

TEST_F(ChatArtifactTest, PicturesOutsideTheLimitsAreNotStored) {
  std::string broken = makePNG(32, 32);
  broken[broken.size() - 20] ^= 0x55;  // inside IDAT's data or checksum: the header still reads
  std::string truncated = makePNG(32, 32);
  truncated.resize(truncated.size() - 30);
  std::string largest(8388609, '\0');
  const struct {
    const char* what;
    std::string base64;
    const char* message;
  } cases[] = {
      {"not Base64", "iVBORw0KGgo*", "图片模型未返回有效PNG"},
      {"no picture at all", "", "图片模型未返回有效PNG"},
      {"8388609 bytes", base64Encode(largest), "图片超过8MiB"},
      {"4097 pixels wide", base64Encode(makePNG(4097, 10)), "图片模型未返回有效PNG"},
      {"4097 pixels high", base64Encode(makePNG(10, 4097)), "图片模型未返回有效PNG"},
      {"not a PNG", base64Encode("GIF89a not a png at all"), "图片模型未返回有效PNG"},
      {"a valid header on a broken body", base64Encode(broken), "图片内容损坏，未保存作品"},
      {"a picture cut short", base64Encode(truncated), "图片内容损坏，未保存作品"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    imageReply(c.base64);
    ChatReceipt r = run(specOf("image", "猫.png"));
    EXPECT_EQ(r.state, "failed");
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(artifactFolders().empty());
  }
  // The largest pictures that pass: 4096 pixels each way.
  imageReply(base64Encode(makePNG(4096, 1)));
  EXPECT_EQ(run(specOf("image", "宽.png")).state, "done");
  // The center's own refusal reaches the receipt.
  center.aiReply(kCenterImagePath, FakeCenter::message(503, "图片模型未配置"));
  ChatReceipt refused = run(specOf("image", "猫.png"), "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(refused.state, "failed");
  EXPECT_EQ(refused.message, "图片模型未配置");
}

}  // namespace
}  // namespace zelt::test
