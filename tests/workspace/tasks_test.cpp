// Workspace file tasks: phrases, categories, search folding, the inventory, planning with its
// limits, the running thread with its checks, copies, cancellation and clean-up, the owner rule,
// and the phone's task routes.
#include "workspace/tasks.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "core/timefmt.h"
#include "front/front_fixture.h"
#include "support/latch.h"
#include "support/links.h"
#include "support/matchers.h"

namespace zelt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kVocabulary =
    "当前支持：列出文件、查找 关键词、生成报告、分类整理。其他 AI 操作待接入模型后开放";
constexpr std::string_view kStale = "任务已失效或有其他任务正在执行";
constexpr std::string_view kStopped = "任务已停止，本次未完成输出已清理";
const std::string kCloud = "cloud:device-1";

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

fs::path u8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A small reader of the CSV dialect written here (RFC 4180 with LF line ends), to show that every
// field reads back as written.
std::vector<std::vector<std::string>> parseCsv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  bool fieldStarted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && !fieldStarted) {
      quoted = true;
      fieldStarted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      fieldStarted = false;
    } else if (c == '\n') {
      row.push_back(std::move(field));
      rows.push_back(std::move(row));
      field.clear();
      row.clear();
      fieldStarted = false;
    } else {
      field += c;
      fieldStarted = true;
    }
  }
  EXPECT_TRUE(row.empty() && field.empty()) << "the text ends with a line end";
  return rows;
}

// ---- Phrases ----------------------------------------------------------------------------------

TEST(ParseCommandTest, TheVocabularyAndItsSearchKeyword) {
  struct Case {
    std::string phrase;
    std::string kind;  // empty: refused with the vocabulary message
    std::string keyword;
  };
  const std::vector<Case> cases = {
      {"列出文件", "list", ""},
      {"  查看文件\n", "list", ""},
      {"\u3000文件清单\u3000", "list", ""},  // ideographic spaces are white space too
      {"生成报告", "report", ""},
      {"导出清单", "report", ""},
      {"生成文件报告", "report", ""},
      {"分类整理", "classify", ""},
      {"分类复制", "classify", ""},
      {"按类型分类", "classify", ""},
      {"查找 合同", "search", "合同"},
      {"搜索 Report ", "search", "Report"},
      {"查找：合同", "search", "合同"},
      {"搜索：  a b  ", "search", "a b"},
      {"查找  合同", "search", "合同"},
      {"查找 " + std::string(100, 'k'), "search", std::string(100, 'k')},
      {"查找 " + repeat("合", 33), "search", repeat("合", 33)},  // 99 bytes
      // Refused.
      {"查找合同", "", ""},
      {"查找 ", "", ""},
      {"查找：", "", ""},
      {"查找:合同", "", ""},   // an ASCII colon
      {"查找\t合同", "", ""},  // only the ASCII space separates
      {"搜索", "", ""},
      {"列出文件吧", "", ""},
      {"列出 文件", "", ""},
      {"", "", ""},
      {"   ", "", ""},
      {"list", "", ""},
      {"查找 " + std::string(101, 'k'), "", ""},
      {"\xff\xfe\x00", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("phrase \"" + c.phrase + "\"");
    auto parsed = parseCommand(c.phrase);
    if (c.kind.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), kVocabulary);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->kind, c.kind);
      EXPECT_EQ(parsed->keyword, c.keyword);
    }
  }
  // 34 Chinese characters are 102 bytes: one character too many.
  EXPECT_EQ(parseCommand("查找 " + repeat("合", 34)).error().message(), kVocabulary);
}

TEST(CategoryTest, ByTheLastExtensionInLowerCase) {
  const std::map<std::string, std::string> cases = {
      {"a.JPG", "图片"},       {"b.jpeg", "图片"},     {"c.Png", "图片"},      {"d.gif", "图片"},
      {"e.webp", "图片"},      {"f.svg", "图片"},      {"合同.PDF", "文档"},   {"g.doc", "文档"},
      {"h.docx", "文档"},      {"i.xls", "文档"},      {"j.xlsx", "文档"},     {"k.ppt", "文档"},
      {"l.pptx", "文档"},      {"m.txt", "文档"},      {"n.Md", "文档"},       {"o.csv", "文档"},
      {"p.mp3", "音频"},       {"q.wav", "音频"},      {"r.aac", "音频"},      {"s.FLAC", "音频"},
      {"t.mp4", "视频"},       {"u.mov", "视频"},      {"v.avi", "视频"},      {"w.mkv", "视频"},
      {"x.zip", "压缩包"},     {"y.rar", "压缩包"},    {"z.7z", "压缩包"},     {"backup.tar.gz", "压缩包"},
      {"noext", "其他"},       {"ends.", "其他"},      {"photo.jpg.exe", "其他"}, {"a.jpgx", "其他"},
      {"a.pn", "其他"},        {"full.ＰＮＧ", "其他"},  // full-width letters are not ASCII ones
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(category(name), expected) << name;
}

// The decision for search: letters of the scripts that have case fold one for one (ASCII,
// accented Latin, pinyin tone letters, Vietnamese, Greek, Cyrillic, full-width Latin);
// Chinese, digits and bytes that are not UTF-8 are compared as they are; there is no further
// folding or normalisation.
TEST(SearchFoldTest, WhichLettersFold) {
  struct Case {
    std::string name;
    std::string keyword;
    bool found;
  };
  const std::vector<Case> cases = {
      {"Report-2024.PDF", "report", true},
      {"report.pdf", "REPORT", true},
      {"RÉSUMÉ.pdf", "résumé", true},
      {"résumé.pdf", "RÉSUMÉ", true},
      {"ÄRGER.txt", "ärger", true},
      {"ŁÓDŹ.txt", "łódź", true},
      {"İstanbul.txt", "istanbul", true},
      {"LǙ-XÍNG.doc", "lǚ-xíng", true},       // pinyin with tone marks
      {"TIẾNG VIỆT.doc", "tiếng việt", true},  // Vietnamese
      {"ΑΘΗΝΑ.jpg", "αθηνα", true},
      {"ΆΈΉΊΌΎΏ.txt", "άέήίόύώ", true},
      {"ОТЧЁТ.docx", "отчёт", true},
      {"ＡＢＣ.txt", "ａｂｃ", true},
      {"合同-2024.pdf", "合同", true},
      {"合同.pdf", "合約", false},
      {"ABC.txt", "ａｂｃ", false},         // width is not folded
      {"STRASSE.txt", "straße", false},    // no full case folding
      {"cafe\xcc\x81.txt", "café", false},  // decomposed é is not a composed é
      {"\xff\xfe" "DATA.bin", "\xff\xfe" "data", true},  // bytes that are not UTF-8 stay bytes
      {"\xc3.bin", "\xe3", false},
      {"×÷.txt", "×÷", true},  // signs that look like letters map to themselves
  };
  for (const auto& c : cases) {
    const bool found = searchFold(c.name).find(searchFold(c.keyword)) != std::string::npos;
    EXPECT_EQ(found, c.found) << c.name << " / " << c.keyword;
  }
  EXPECT_EQ(searchFold("ÀÖØÞ×"), "àöøþ×");
  EXPECT_EQ(searchFold("ſ"), "ſ");
  EXPECT_EQ(searchFold("Ÿ"), "ÿ");
  EXPECT_EQ(searchFold("ẞ"), "ß");
  EXPECT_EQ(searchFold("ЀЯ"), "ѐя");
  EXPECT_EQ(searchFold("ΣΑΣ"), "σασ");
}

// ---- The inventory ----------------------------------------------------------------------------

TEST(InventoryTest, BomQuotingAndTheFormulaGuard) {
  const SystemTime t = SystemTime(std::chrono::seconds(1'800'000'000)) + 123ms;
  const std::string time = formatRFC3339SecondsLocal(t);
  const std::vector<FileSnapshot> files = {
      {"=cmd.csv", 10, t},        {"+1.txt", 1, t},          {"-x.txt", 2, t},
      {"@a.txt", 3, t},           {"\tTab.txt", 4, t},       {"\rcr.txt", 5, t},
      {"a,b.txt", 6, t},          {"say \"hi\".txt", 7, t},  {" lead.txt", 8, t},
      {"合同.pdf", 9, t},         {"line\nbreak.md", 11, t}, {"plain", 0, t},
  };
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string report = inventoryCsv(files, false);
  const std::string classify = inventoryCsv(files, true);
  ASSERT_EQ(report.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(report.substr(3, report.find('\n') - 2), "文件名,大小（字节）,修改时间,类型,输出位置\n");
  // Exact lines for a few of them.
  EXPECT_NE(report.find("\n'=cmd.csv,10," + time + ",文档,\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n\"a,b.txt\",6,"), std::string::npos);
  EXPECT_NE(report.find("\n\"say \"\"hi\"\".txt\",7,"), std::string::npos);
  EXPECT_NE(report.find("\n\" lead.txt\",8,"), std::string::npos);
  EXPECT_NE(report.find("\n'\tTab.txt,4,"), std::string::npos);
  EXPECT_NE(report.find("\n\"'\rcr.txt\",5,"), std::string::npos);
  EXPECT_NE(report.find("\n\"line\nbreak.md\",11,"), std::string::npos);
  EXPECT_NE(classify.find("\n'=cmd.csv,10," + time + ",文档,文档" + sep + "=cmd.csv\n"), std::string::npos) << classify;
  EXPECT_NE(classify.find(",其他,其他" + sep + "plain\n"), std::string::npos);
  EXPECT_EQ(report.find('\r' + std::string("\n")), std::string::npos) << "LF line ends";

  // Every field reads back: the name with the guard's apostrophe, the rest as written.
  for (const bool withLocation : {false, true}) {
    auto rows = parseCsv(std::string_view(withLocation ? classify : report).substr(3));
    ASSERT_EQ(rows.size(), files.size() + 1);
    EXPECT_THAT(rows[0], ElementsAre("文件名", "大小（字节）", "修改时间", "类型", "输出位置"));
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& row = rows[i + 1];
      ASSERT_EQ(row.size(), 5u);
      EXPECT_EQ(row[0], csvCell(files[i].name));
      EXPECT_EQ(row[1], std::to_string(files[i].size));
      EXPECT_EQ(row[2], time);
      EXPECT_EQ(row[3], category(files[i].name));
      EXPECT_EQ(row[4], withLocation ? csvCell(category(files[i].name) + sep + files[i].name) : "");
    }
  }
  // The guard itself: formula starts and leading TAB/CR get an apostrophe, others do not.
  for (const char* guarded : {"=1+1", "+1", "-1", "@SUM(A1)", "\tx", "\rx"}) {
    EXPECT_EQ(csvCell(guarded), std::string("'") + guarded);
  }
  for (const char* plain : {"合同.pdf", "a=b", "1-2", "", "'quoted"}) EXPECT_EQ(csvCell(plain), plain);
}

// A Linux name is bytes and need not be UTF-8 (GBK names from an older system, say): the
// inventory shows each byte that does not begin a valid sequence as U+FFFD, as the JSON replies
// do, so that the file stays valid UTF-8 in both name columns.
TEST(InventoryTest, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  const SystemTime t = SystemTime(std::chrono::seconds(1'800'000'000));
  const std::string gbk = "\xBA\xCF\xCD\xAC.pdf";  // 合同 in GBK: two stray bytes, then a valid pair
  const std::string shown = "\xEF\xBF\xBD\xEF\xBF\xBD\xCD\xAC.pdf";
  const std::vector<FileSnapshot> files = {{gbk, 1, t}, {"=\xFF.txt", 2, t}, {"\xE4\xB8.md", 3, t}};
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  for (const bool classify : {false, true}) {
    const std::string csv = inventoryCsv(files, classify);
    EXPECT_TRUE(validUtf8(csv)) << classify;
    auto rows = parseCsv(std::string_view(csv).substr(3));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_THAT(rows[1], ElementsAre(shown, "1", formatRFC3339SecondsLocal(t), "文档", classify ? "文档" + sep + shown : ""));
    EXPECT_EQ(rows[2][0], "'=\xEF\xBF\xBD.txt") << "the guard still applies";
    EXPECT_EQ(rows[3][0], "\xEF\xBF\xBD\xEF\xBF\xBD.md") << "a cut sequence is one mark per byte";
    EXPECT_EQ(rows[3][3], "文档");
  }
}

// ---- Fixture with an agent on a sandbox workspace ---------------------------------------------

class TasksTest : public FrontTest {
protected:
  void SetUp() override {
    FrontTest::SetUp();
    ws = sandbox / "workspace";
    fs::create_directories(sandbox / "outside");
    secret = sandbox.write("outside/secret.txt", "secret!");
  }

  fs::path put(std::string_view name, std::string_view content) {
    return sandbox.write("workspace/" + std::string(name), content);
  }

  Result<std::shared_ptr<FileTask>> planAs(std::string_view phrase, std::string_view owner = kCloud) {
    auto lock = agent->lock();
    return planFor(*agent, phrase, owner);
  }
  std::shared_ptr<FileTask> planned(std::string_view phrase, std::string_view owner = kCloud) {
    auto task = planAs(phrase, owner);
    EXPECT_TRUE(task) << task.error().message();
    return task ? *task : nullptr;
  }
  Error startAs(const std::shared_ptr<FileTask>& task, std::string_view owner = kCloud) {
    auto lock = agent->lock();
    return startFor(*agent, task, owner);
  }
  // A copy of the task's fields under mu.
  FileTask view(const std::shared_ptr<FileTask>& task) {
    auto lock = agent->lock();
    FileTask copy = *task;
    copy.cancel = nullptr;
    return copy;
  }
  // Waits until the task's thread has set its final state (bounded; the work is small).
  FileTask waitEnd(const std::shared_ptr<FileTask>& task) {
    for (int i = 0; i < 20000; ++i) {
      {
        auto lock = agent->lock();
        if (task->state != TaskState::running) {
          EXPECT_FALSE(fileTasks(*agent).active()) << "active is cleared with the final state";
          FileTask copy = *task;
          copy.cancel = nullptr;
          return copy;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the task did not end";
    return view(task);
  }
  FileTask run(const std::string& phrase) {
    auto task = planned(phrase);
    if (!task) return {};
    EXPECT_FALSE(startAs(task));
    return waitEnd(task);
  }
  // Names of the result folders in the workspace.
  std::vector<std::string> resultFolders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ws)) {
      const std::string name = utf8(e.path().filename());
      if (name.rfind("AI-结果-", 0) == 0) out.push_back(name);
    }
    return out;
  }
  // Name, bytes and modification time of every top-level file, to show that sources stay as
  // they were.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> sources() {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    for (const auto& e : fs::directory_iterator(ws)) {
      if (e.is_regular_file()) out[utf8(e.path().filename())] = {Sandbox::read(e.path()), e.last_write_time()};
    }
    return out;
  }
  // Pairs a phone and returns its session token.
  std::string pairPhone() {
    net::Response w = callPhone(phoneRequest("POST", "/api/pair", Json{{"code", currentCode()}, {"name", "手机"}}.dump()));
    EXPECT_EQ(w.status, 200) << w.body;
    const std::string header = w.headers.get("Set-Cookie");
    const std::string ticket = header.substr(18, header.find(';') - 18);
    EXPECT_EQ(callLocal(console("POST", "/api/local/approve", R"({"allow":true})")).status, 200);
    w = callPhone(phoneRequest("GET", "/api/pair/status", {}, "zelt_pair_pending=" + ticket));
    const std::string cookie = w.headers.all("Set-Cookie").front();
    return cookie.substr(11, 64);
  }
  net::Response phonePost(const std::string& token, const std::string& path, const Json& body) {
    return callPhone(phoneRequest("POST", path, body.dump(), "zelt_phone=" + token));
  }
  net::Response phoneGet(const std::string& token, const std::string& target) {
    return callPhone(phoneRequest("GET", target, {}, "zelt_phone=" + token));
  }

  // Holds the task's thread after the copy of file `at` until release() (classify only).
  void holdAfterCopy(std::size_t at) {
    fileTasks(*agent).settings.afterCopy = [this, at](std::size_t index) {
      if (index != at) return;
      reached.count_down();
      released.wait();
    };
  }
  void release() { released.count_down(); }
  // A test that ends early must not leave a task's thread held.
  void TearDown() override { release(); }

  fs::path ws;
  fs::path secret;
  Latch reached{1};
  Latch released{1};
};

// ---- Planning ---------------------------------------------------------------------------------

TEST_F(TasksTest, TheDefaultLimitsAreThoseTheMessagesName) {
  const FileTaskSettings defaults;
  EXPECT_EQ(defaults.maxEntries, 5000u);
  EXPECT_EQ(defaults.maxFiles, 200u);
  EXPECT_EQ(defaults.maxFileBytes, 10u * 1024 * 1024);
  EXPECT_EQ(defaults.maxTotalBytes, 50u * 1024 * 1024);
  EXPECT_EQ(defaults.planLifetime, 300s);
  EXPECT_EQ(kMaxFileTasks, 20u);
}

TEST_F(TasksTest, ScanSkipsWhatIsNotAVisibleRegularFileAndSortsByBytes) {
  put("b.txt", "bb");
  put("a.txt", "a");
  put("Z.txt", "zzz");
  put("合同.pdf", "pdf");
  put(".hidden", "h");
  fs::create_directories(ws / "sub");
  put("sub/inner.txt", "not at the top");
  int expectedSkipped = 2;  // ".hidden" and "sub"
  if (canCreateSymlinks()) {
    createSymlink(secret, ws / "link-to-secret.txt");
    createSymlink("a.txt", ws / "link-inside.txt");
    createSymlink(sandbox / "outside", ws / "dir-link", true);
    createSymlink("../outside/gone.txt", ws / "dangling.txt");
    expectedSkipped += 4;
  }
#ifndef _WIN32
  ASSERT_EQ(std::system(("mkfifo '" + (ws / "pipe.txt").string() + "'").c_str()), 0);
  ++expectedSkipped;
#endif
  auto lock = agent->lock();
  auto scan = scanFiles(agent->root(), "", fileTasks(*agent).settings);
  ASSERT_TRUE(scan) << scan.error().message();
  std::vector<std::string> names;
  for (const auto& f : scan->files) names.push_back(f.name);
  EXPECT_THAT(names, ElementsAre("Z.txt", "a.txt", "b.txt", "合同.pdf"));
  EXPECT_EQ(scan->skipped, expectedSkipped);
  EXPECT_EQ(scan->files[0].size, 3);
  EXPECT_EQ(scan->files[0].modified, agent->root().stat("Z.txt")->modified);

  // A keyword leaves out the files that do not match without counting them.
  scan = scanFiles(agent->root(), "A.TXT", fileTasks(*agent).settings);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->files.size(), 1u);
  EXPECT_EQ(scan->files[0].name, "a.txt");
  EXPECT_EQ(scan->skipped, expectedSkipped);
  scan = scanFiles(agent->root(), "合同", fileTasks(*agent).settings);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->files.size(), 1u);
  EXPECT_EQ(scan->files[0].name, "合同.pdf");
}

TEST_F(TasksTest, ScanLimitsEntriesAndMatches) {
  for (int i = 0; i < 5; ++i) put("f" + std::to_string(i) + ".txt", "x");
  fs::create_directories(ws / "folder");
  auto lock = agent->lock();
  FileTaskSettings limits;
  limits.maxEntries = 6;
  limits.maxFiles = 5;
  EXPECT_TRUE(scanFiles(agent->root(), "", limits)) << "exactly at both limits";
  limits.maxEntries = 5;
  EXPECT_EQ(scanFiles(agent->root(), "", limits).error().message(), "目录超过 5000 项，请选择更小的工作目录");
  EXPECT_EQ(scanFiles(agent->root(), "f1", limits).error().message(), "目录超过 5000 项，请选择更小的工作目录")
      << "the entries count whatever the keyword";
  limits.maxEntries = 6;
  limits.maxFiles = 4;
  EXPECT_EQ(scanFiles(agent->root(), "", limits).error().message(), "匹配超过 200 个文件，请缩小工作目录或搜索范围");
  auto few = scanFiles(agent->root(), "f1", limits);
  ASSERT_TRUE(few) << "only matches count";
  EXPECT_EQ(few->files.size(), 1u);

  // An empty folder is no error; a folder that cannot be read is.
  WorkspaceRoot empty = *WorkspaceRoot::open(sandbox / "outside");
  fs::remove(secret);
  auto none = scanFiles(empty, "", limits);
  ASSERT_TRUE(none);
  EXPECT_THAT(none->files, IsEmpty());
  EXPECT_EQ(none->skipped, 0);
  empty.close();
  EXPECT_FALSE(scanFiles(empty, "", limits));
}

TEST_F(TasksTest, PlanChecksOwnerLengthAndRunningTaskFirst) {
  put("a.txt", "a");
  EXPECT_EQ(planAs("列出文件", "").error().message(), "未授权");
  EXPECT_EQ(planAs(std::string(501, 'x')).error().message(), "指令过长");
  EXPECT_EQ(planAs(std::string(500, 'x')).error().message(), kVocabulary) << "500 bytes are still read";
  EXPECT_EQ(planAs("查找 " + std::string(101, 'a')).error().message(), kVocabulary);
  EXPECT_EQ(planAs("查找合同").error().message(), kVocabulary);
  put("b.jpg", "b");
  holdAfterCopy(0);
  auto running = planned("分类整理");
  ASSERT_FALSE(startAs(running));
  reached.wait();
  EXPECT_EQ(planAs("列出文件").error().message(), "已有任务正在执行，请等待或停止");
  EXPECT_EQ(planAs("列出文件", "someone-else").error().message(), "已有任务正在执行，请等待或停止");
  release();
  EXPECT_EQ(waitEnd(running).state, TaskState::done);
  {
    auto lock = agent->lock();
    EXPECT_EQ(fileTasks(*agent).tasks().size(), 1u) << "refused plans add nothing";
  }
}

TEST_F(TasksTest, ClassifyRefusesLargeFilesAndTotalsAtTheRealLimits) {
  put("a.txt", "a");
  // Sparse files: the sizes are real, the disk is not used.
  const auto sized = [&](const std::string& name, std::uintmax_t size) {
    fs::resize_file(put(name, ""), size);
  };
  sized("exact.bin", 10u * 1024 * 1024);
  EXPECT_TRUE(planAs("分类整理")) << "exactly 10 MiB is allowed";
  sized("m-big.bin", 10u * 1024 * 1024 + 1);
  sized("z-big.bin", 11u * 1024 * 1024);
  EXPECT_EQ(planAs("分类整理").error().message(), "m-big.bin 超过 10 MiB，请移出工作目录后重试")
      << "the first in name order";
  EXPECT_TRUE(planAs("生成报告")) << "only copies are limited";
  fs::remove(ws / "m-big.bin");
  fs::remove(ws / "z-big.bin");
  for (int i = 0; i < 4; ++i) sized("part" + std::to_string(i) + ".bin", 10u * 1024 * 1024);
  // 50 MiB exactly, plus the one-byte a.txt.
  EXPECT_EQ(planAs("分类整理").error().message(), "本次复制超过 50 MiB，请减少文件");
  fs::remove(ws / "a.txt");
  EXPECT_TRUE(planAs("分类整理")) << "exactly 50 MiB is allowed";
}

TEST_F(TasksTest, ANewPlanReplacesOnlyTheSameOwnersPlannedTasks) {
  put("a.txt", "a");
  put(".dot", "d");
  auto phoneFirst = planned("列出文件", "phone-token");
  auto cloudFirst = planned("列出文件");
  EXPECT_EQ(view(phoneFirst).state, TaskState::planned);
  auto phoneSecond = planned("生成报告", "phone-token");
  EXPECT_EQ(view(phoneFirst).state, TaskState::cancelled);
  EXPECT_EQ(view(phoneFirst).message, "已被新的任务计划替代");
  EXPECT_EQ(view(cloudFirst).state, TaskState::planned) << "another owner's plan stays";
  // A refused plan replaces nothing.
  EXPECT_FALSE(planAs("不支持", "phone-token"));
  EXPECT_EQ(view(phoneSecond).state, TaskState::planned);

  const FileTask t = view(phoneSecond);
  EXPECT_THAT(t.id, MatchesPattern("[0-9a-f]{64}"));
  EXPECT_EQ(t.command, "生成报告");
  EXPECT_EQ(t.kind, "report");
  EXPECT_EQ(t.message, "处理当前目录的 1 个文件；跳过 1 项子目录、隐藏文件及链接");
  EXPECT_EQ(t.progress, 0);
  EXPECT_EQ(t.skipped, 1);
  EXPECT_EQ(t.created, clock.now());
  EXPECT_EQ(t.owner, "phone-token");
  Json j = toJson(t);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("id", "command", "kind", "state", "message", "progress", "files", "skipped", "created"));
  EXPECT_EQ(j["files"][0]["name"], "a.txt");
  EXPECT_EQ(j["files"][0]["size"], 1);
}

TEST_F(TasksTest, TheListKeepsTheTwentyNewestFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 23; ++i) {
    auto task = planned("列出文件", "owner-" + std::to_string(i % 3));
    ASSERT_TRUE(task);
    ids.push_back(task->id);
    clock.advance(1s);
  }
  auto lock = agent->lock();
  ASSERT_EQ(fileTasks(*agent).tasks().size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(fileTasks(*agent).tasks()[i]->id, ids[22 - i]);
  EXPECT_EQ(findTask(*agent, ids[2]), nullptr) << "dropped";
  EXPECT_EQ(findTask(*agent, ids[3])->id, ids[3]);
  EXPECT_EQ(findTask(*agent, ""), nullptr);
  EXPECT_EQ(findTask(*agent, ids[3].substr(0, 63)), nullptr);
}

TEST_F(TasksTest, OwnersSeeAndControlOnlyTheirOwnTasks) {
  put("a.txt", "a");
  auto mine = planned("列出文件");
  auto theirs = planned("列出文件", "phone-token");
  {
    auto lock = agent->lock();
    Json list = tasksOf(*agent, kCloud);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], mine->id);
    EXPECT_EQ(tasksOf(*agent, "").size(), 0u);
    EXPECT_EQ(cancelTask(*agent, theirs->id, kCloud).message(), "任务不存在");
    EXPECT_EQ(cancelTask(*agent, "", kCloud).message(), "任务不存在");
    EXPECT_EQ(startFor(*agent, theirs, kCloud).message(), kStale);
    EXPECT_EQ(startFor(*agent, mine, "").message(), kStale);
    EXPECT_EQ(startFor(*agent, nullptr, kCloud).message(), kStale);
    EXPECT_EQ(theirs->state, TaskState::planned);
    EXPECT_FALSE(cancelTask(*agent, mine->id, kCloud));
    EXPECT_EQ(mine->state, TaskState::cancelled);
    EXPECT_EQ(mine->message, "已取消");
    EXPECT_EQ(startFor(*agent, mine, kCloud).message(), kStale) << "a cancelled task does not start";
  }
  Json s = state();
  EXPECT_EQ(s["tasks"].size(), 2u) << "the console sees all";
}

TEST_F(TasksTest, TasksOfCutsTheFileList) {
  for (int i = 0; i < 12; ++i) put("f" + std::to_string(i + 10) + ".txt", "x");
  planned("列出文件");
  auto lock = agent->lock();
  EXPECT_EQ(tasksOf(*agent, kCloud, 8)[0]["files"].size(), 8u);
  EXPECT_EQ(tasksOf(*agent, kCloud)[0]["files"].size(), 12u);
}

// ---- Starting ---------------------------------------------------------------------------------

TEST_F(TasksTest, APlanOlderThanFiveMinutesIsNotStarted) {
  put("a.txt", "a");
  auto onTime = planned("列出文件", "owner-a");
  auto late = planned("列出文件", "owner-b");
  clock.advance(300s);
  ASSERT_FALSE(startAs(onTime, "owner-a")) << "exactly 300 s is still fresh";
  EXPECT_EQ(waitEnd(onTime).state, TaskState::done);
  clock.advance(1ms);
  EXPECT_EQ(startAs(late, "owner-b").message(), "计划已超过 5 分钟，请重新生成");
  const FileTask t = view(late);
  EXPECT_EQ(t.state, TaskState::cancelled);
  EXPECT_EQ(t.message, "处理当前目录的 1 个文件；跳过 0 项子目录、隐藏文件及链接") << "its message is kept";
}

TEST_F(TasksTest, StartingTwiceOrAFinishedTaskIsRefused) {
  put("a.jpg", "a");
  holdAfterCopy(0);
  auto task = planned("分类整理");
  auto other = planned("列出文件", "owner-b");
  ASSERT_FALSE(startAs(task));
  reached.wait();
  EXPECT_EQ(startAs(task).message(), kStale);
  EXPECT_EQ(startAs(other, "owner-b").message(), kStale) << "one task runs at a time";
  {
    auto lock = agent->lock();
    EXPECT_EQ(fileTasks(*agent).active(), task);
    EXPECT_EQ(task->message, "已复制 a.jpg");
    EXPECT_EQ(task->progress, 90);
  }
  release();
  EXPECT_EQ(waitEnd(task).state, TaskState::done);
  EXPECT_EQ(startAs(task).message(), kStale);
  {
    auto lock = agent->lock();
    EXPECT_FALSE(cancelTask(*agent, task->id, kCloud)) << "cancelling a finished task is no error";
    EXPECT_EQ(task->state, TaskState::done) << "and changes nothing";
  }
  EXPECT_FALSE(startAs(other, "owner-b")) << "the next one may run now";
  EXPECT_EQ(waitEnd(other).state, TaskState::done);
}

// ---- Running ----------------------------------------------------------------------------------

TEST_F(TasksTest, ListAndSearchFinishWithoutOutput) {
  put("合同-A.pdf", "1");
  put("合同-b.txt", "22");
  put("other.txt", "333");
  FileTask list = run("列出文件");
  EXPECT_EQ(list.state, TaskState::done);
  EXPECT_EQ(list.progress, 100);
  EXPECT_EQ(list.message, "已完成，共 3 个文件");
  EXPECT_EQ(list.result, "");
  EXPECT_FALSE(toJson(list).contains("result"));
  FileTask search = run("查找 合同");
  EXPECT_EQ(search.state, TaskState::done);
  EXPECT_EQ(search.message, "已完成，共 2 个文件");
  EXPECT_THAT(resultFolders(), IsEmpty());
}

TEST_F(TasksTest, ReportWritesTheInventoryIntoANewResultFolder) {
  put("=cmd.csv", "formula");
  put("合同.pdf", "pdf!");
  const auto before = sources();
  FileTask t = run("生成报告");
  ASSERT_EQ(t.state, TaskState::done) << t.message;
  EXPECT_EQ(t.message, "已完成，共 2 个文件");
  // "AI-结果-" + local date and time of now + "-" + the id's first 8 characters.
  std::string stamp;
  for (char c : formatRFC3339SecondsLocal(clock.now()).substr(0, 19)) {
    if (c >= '0' && c <= '9') stamp += c;
  }
  const std::string dir = "AI-结果-" + stamp.substr(0, 8) + "-" + stamp.substr(8) + "-" + t.id.substr(0, 8);
  EXPECT_EQ(t.outputDir, dir);
  EXPECT_EQ(t.result, utf8(u8(dir) / u8("文件清单.csv")));
  EXPECT_THAT(resultFolders(), ElementsAre(dir));
  std::vector<std::string> inside;
  for (const auto& e : fs::directory_iterator(ws / u8(dir))) inside.push_back(utf8(e.path().filename()));
  EXPECT_THAT(inside, ElementsAre("文件清单.csv"));
  const std::string csv = Sandbox::read(ws / u8(dir) / u8("文件清单.csv"));
  EXPECT_EQ(csv, inventoryCsv(t.files, false));
  EXPECT_NE(csv.find("\n'=cmd.csv,7,"), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(fs::status(ws / u8(dir)).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_EQ(fs::status(ws / u8(dir) / u8("文件清单.csv")).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(sources(), before);
}

TEST_F(TasksTest, ClassifyCopiesByCategoryAndReportsProgress) {
  const std::map<std::string, std::string> files = {
      {"a.JPG", std::string(70000, 'j')},  // more than one block
      {"b.pdf", "pdf"},
      {"c.mp3", "mp3"},
      {"d.unknown", ""},
      {"e.zip", "zip"},
      {"f.mov", std::string(65536, 'm')},  // exactly one block
  };
  for (const auto& [name, content] : files) put(name, content);
  const auto before = sources();
  std::vector<std::pair<int, std::string>> progress;
  fileTasks(*agent).settings.afterCopy = [&](std::size_t) {
    auto lock = agent->lock();
    progress.emplace_back(fileTasks(*agent).active()->progress, fileTasks(*agent).active()->message);
  };
  FileTask t = run("分类整理");
  ASSERT_EQ(t.state, TaskState::done) << t.message;
  EXPECT_EQ(t.message, "已完成，共 6 个文件");
  EXPECT_THAT(progress, ElementsAre(std::pair<int, std::string>{15, "已复制 a.JPG"},
                                    std::pair<int, std::string>{30, "已复制 b.pdf"},
                                    std::pair<int, std::string>{45, "已复制 c.mp3"},
                                    std::pair<int, std::string>{60, "已复制 d.unknown"},
                                    std::pair<int, std::string>{75, "已复制 e.zip"},
                                    std::pair<int, std::string>{90, "已复制 f.mov"}));
  const fs::path out = ws / u8(t.outputDir);
  const std::map<std::string, std::string> where = {{"a.JPG", "图片"}, {"b.pdf", "文档"}, {"c.mp3", "音频"},
                                                    {"d.unknown", "其他"}, {"e.zip", "压缩包"}, {"f.mov", "视频"}};
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(out)) folders.insert(utf8(e.path().filename()));
  EXPECT_EQ(folders, (std::set<std::string>{"图片", "文档", "音频", "其他", "压缩包", "视频", "文件清单.csv"}));
  for (const auto& [name, content] : files) {
    const fs::path copy = out / u8(where.at(name)) / u8(name);
    EXPECT_EQ(Sandbox::read(copy), content) << name;
#ifndef _WIN32
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
#endif
  }
  const std::string csv = Sandbox::read(out / u8("文件清单.csv"));
  EXPECT_EQ(csv, inventoryCsv(t.files, true));
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_NE(csv.find(",图片,图片" + sep + "a.JPG\n"), std::string::npos);
  EXPECT_EQ(sources(), before) << "the sources are read only";
}

#ifndef _WIN32
// A file whose name is not UTF-8 is planned, copied under its own bytes and listed readably.
TEST_F(TasksTest, ANameThatIsNotUtf8IsCopiedUnderItsBytesAndListedAsUtf8) {
  const std::string gbk = "\xBA\xCF\xCD\xAC.pdf";
  {
    std::ofstream out(ws / fs::path(gbk), std::ios::binary);  // a native (byte) path on Linux
    out << "scan";
  }
  FileTask t = run("分类整理");
  ASSERT_EQ(t.state, TaskState::done) << t.message;
  ASSERT_EQ(t.files.size(), 1u);
  EXPECT_EQ(t.files[0].name, gbk);
  EXPECT_EQ(Sandbox::read(ws / u8(t.outputDir) / u8("文档") / fs::path(gbk)), "scan");
  const std::string csv = Sandbox::read(ws / u8(t.outputDir) / u8("文件清单.csv"));
  EXPECT_TRUE(validUtf8(csv));
  EXPECT_NE(csv.find("\n\xEF\xBF\xBD\xEF\xBF\xBD\xCD\xAC.pdf,4,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",文档/\xEF\xBF\xBD\xEF\xBF\xBD\xCD\xAC.pdf\n"), std::string::npos) << csv;
}
#endif

// Every way a planned file can change before the task starts fails the task at its first check,
// before any result folder exists.
TEST_F(TasksTest, AFileChangedAfterPlanningFailsTheTaskBeforeAnyOutput) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool needsLinks = false;
  };
  const std::vector<Case> cases = {
      {"touched", [](const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + 1s); }},
      {"grown", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) + 1); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"folder", [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
      {"link", [this](const fs::path& p) {
         const auto time = fs::last_write_time(p);
         fs::remove(p);
         createSymlink(secret, p);
         fs::last_write_time(secret, time);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsLinks && !canCreateSymlinks()) continue;
    const fs::path file = put(c.name + ".txt", "seven!!");
    auto task = planned("生成报告");
    c.change(file);
    ASSERT_FALSE(startAs(task));
    const FileTask t = waitEnd(task);
    EXPECT_EQ(t.state, TaskState::failed);
    EXPECT_EQ(t.message, "文件 " + c.name + ".txt 已变化，请重新生成计划");
    EXPECT_EQ(t.result, "");
    EXPECT_THAT(resultFolders(), IsEmpty());
    fs::remove_all(file);
  }
  EXPECT_EQ(Sandbox::read(secret), "secret!");
}

// A file swapped for a link to a file outside after the first checks passed: the check before
// its copy refuses it, nothing is read through the link, and what was copied already goes.
TEST_F(TasksTest, ALinkPlantedBetweenPlanningAndCopyingIsNeitherReadNorDeletedThrough) {
  ZELT_SKIP_WITHOUT_SYMLINKS();
  put("a.txt", "first");
  put("b.txt", "secret!");  // the size of the secret
  holdAfterCopy(0);
  auto task = planned("分类整理");
  ASSERT_FALSE(startAs(task));
  reached.wait();
  const auto time = fs::last_write_time(ws / "b.txt");
  fs::remove(ws / "b.txt");
  createSymlink(secret, ws / "b.txt");
  fs::last_write_time(secret, time);  // same size and time behind the link
  release();
  const FileTask t = waitEnd(task);
  EXPECT_EQ(t.state, TaskState::failed);
  EXPECT_EQ(t.message, "文件 b.txt 已变化，请重新生成计划");
  EXPECT_THAT(resultFolders(), IsEmpty()) << "the copy of a.txt and the folders went";
  EXPECT_TRUE(fs::is_symlink(ws / "b.txt")) << "the workspace's own entries are not touched";
  EXPECT_EQ(Sandbox::read(secret), "secret!");
  EXPECT_EQ(Sandbox::read(ws / "a.txt"), "first");
}

TEST_F(TasksTest, AFileThatGrowsWhileCopiedFailsTheTaskAndLeavesNoHalfCopy) {
  put("a.jpg", "a");
  const fs::path growing = put("b.bin", std::string(100000, 'b'));
  fileTasks(*agent).settings.afterBlock = [&](const std::string& name, std::uint64_t copied) {
    if (name == "b.bin" && copied == 65536) std::ofstream(growing, std::ios::app | std::ios::binary) << "more";
  };
  const FileTask t = run("分类整理");
  EXPECT_EQ(t.state, TaskState::failed);
  EXPECT_EQ(t.message, "文件在复制期间变大");
  EXPECT_THAT(resultFolders(), IsEmpty());
  EXPECT_EQ(fs::file_size(growing), 100004u);
}

TEST_F(TasksTest, StoppingAClassifyTaskRemovesItsOutput) {
  for (const char* name : {"a.jpg", "b.pdf", "c.txt"}) put(name, name);
  const auto before = sources();
  for (const std::string how : {"console", "revoke", "owner"}) {
    SCOPED_TRACE(how);
    Latch at(1), go(1);
    fileTasks(*agent).settings.afterCopy = [&](std::size_t index) {
      if (index != 1) return;
      at.count_down();
      go.wait();
    };
    std::string owner = kCloud;
    if (how == "revoke") owner = pairPhone();
    auto task = planned("分类整理", owner);
    ASSERT_FALSE(startAs(task, owner));
    at.wait();
    EXPECT_EQ(resultFolders().size(), 1u);
    if (how == "console") {
      EXPECT_EQ(callLocal(console("POST", "/api/local/stop", "{}")).status, 200);
    } else if (how == "revoke") {
      EXPECT_EQ(callLocal(console("POST", "/api/local/revoke", "{}")).status, 200);
    } else {
      auto lock = agent->lock();
      EXPECT_FALSE(cancelTask(*agent, task->id, owner));
    }
    EXPECT_EQ(view(task).state, TaskState::running) << "the thread ends it";
    go.count_down();
    const FileTask t = waitEnd(task);
    EXPECT_EQ(t.state, TaskState::cancelled);
    EXPECT_EQ(t.message, kStopped);
    EXPECT_EQ(t.result, "");
    EXPECT_THAT(resultFolders(), IsEmpty());
    EXPECT_EQ(sources(), before);
  }
}

// The clean-up removes what the task made and nothing else: a foreign file in the result folder,
// or a link planted there, stays, and the message says the folder was left behind instead of
// claiming it was cleaned up.
TEST_F(TasksTest, AFailedCleanUpSaysSoAndRemovesOnlyWhatTheTaskMade) {
  put("a.jpg", "a");
  put("b.txt", "b");
  struct Case {
    std::string name;
    bool cancel;   // stop the task, or let the next file's check fail it
    bool plantLink;
  };
  for (const Case& c : {Case{"cancelled", true, false}, Case{"failed", false, false}, Case{"link", true, true}}) {
    SCOPED_TRACE(c.name);
    if (c.plantLink && !canCreateSymlinks()) continue;
    Latch at(1), go(1);
    fileTasks(*agent).settings.afterCopy = [&](std::size_t index) {
      if (index != 0) return;
      at.count_down();
      go.wait();
    };
    auto task = planned("分类整理");
    ASSERT_FALSE(startAs(task));
    at.wait();
    const auto folders = resultFolders();
    if (folders.size() != 1) {
      ADD_FAILURE() << "one result folder expected";
      go.count_down();
      waitEnd(task);
      return;
    }
    const std::string dir = folders[0];
    const fs::path out = ws / u8(dir);
    // Someone puts a file of their own into the category folder the task made.
    sandbox.write("workspace/" + dir + "/图片/mine.jpg", "not the task's");
    if (c.plantLink) {
      sandbox.write("outside/keep/precious.txt", "precious");
      createSymlink(sandbox / "outside/keep", out / "planted", true);
    }
    if (c.cancel) {
      auto lock = agent->lock();
      fileTasks(*agent).stopActive();
    } else {
      fs::last_write_time(ws / "b.txt", fs::last_write_time(ws / "b.txt") + 1s);
    }
    go.count_down();
    const FileTask t = waitEnd(task);
    EXPECT_EQ(t.state, c.cancel ? TaskState::cancelled : TaskState::failed);
    EXPECT_EQ(t.message, "任务已中止，但未完成输出无法清理，请手动检查 " + dir + "：文件夹不为空");
    EXPECT_EQ(Sandbox::read(out / u8("图片/mine.jpg")), "not the task's");
    EXPECT_FALSE(fs::exists(out / u8("图片/a.jpg"))) << "the task's own copy went";
    EXPECT_FALSE(fs::exists(out / u8("文件清单.csv")));
    if (c.plantLink) {
      EXPECT_TRUE(fs::is_symlink(out / "planted"));
      EXPECT_EQ(Sandbox::read(sandbox / "outside/keep/precious.txt"), "precious");
    }
    fs::remove_all(out);
    fs::last_write_time(ws / "b.txt", fs::last_write_time(ws / "b.txt") - 1s);
  }
}

TEST_F(TasksTest, FilesThatVanishMidTaskFailItWithoutLeavingOutput) {
  put("a.jpg", "a");
  put("b.txt", "b");
  holdAfterCopy(0);
  auto task = planned("分类整理");
  ASSERT_FALSE(startAs(task));
  reached.wait();
  fs::remove(ws / "a.jpg");
  fs::remove(ws / "b.txt");
  release();
  const FileTask t = waitEnd(task);
  EXPECT_EQ(t.state, TaskState::failed);
  EXPECT_EQ(t.message, "文件 b.txt 已变化，请重新生成计划");
  EXPECT_TRUE(fs::is_empty(ws)) << "the copy of a.jpg went with its folders";
}

#ifndef _WIN32
// Wine resolves names relative to a folder handle differently once the folder has been moved
// (Windows itself resolves them by the folder object, as Linux does), so these stay on Linux.
TEST_F(TasksTest, AWorkspaceThatVanishesMidTaskFailsItWithoutLeavingOutput) {
  put("a.jpg", "a");
  put("b.txt", "b");
  holdAfterCopy(0);
  auto task = planned("分类整理");
  ASSERT_FALSE(startAs(task));
  reached.wait();
  // The user moves everything away, the result folder included: the task's own copy inside it
  // is still removed through the folder's handle, and nothing is left in the workspace.
  fs::create_directories(sandbox / "moved");
  for (const auto& e : fs::directory_iterator(ws)) fs::rename(e.path(), sandbox / "moved" / e.path().filename());
  release();
  const FileTask t = waitEnd(task);
  EXPECT_EQ(t.state, TaskState::failed);
  EXPECT_EQ(t.message, "文件 b.txt 已变化，请重新生成计划");
  EXPECT_TRUE(fs::is_empty(ws));
  EXPECT_EQ(Sandbox::read(sandbox / "moved/a.jpg"), "a");

  // The folder itself removed while the handle is open.
  put("c.txt", "c");
  auto report = planned("生成报告");
  fs::remove(ws / "c.txt");
  fs::remove(ws);
  ASSERT_FALSE(startAs(report));
  EXPECT_EQ(waitEnd(report).message, "文件 c.txt 已变化，请重新生成计划");
  EXPECT_FALSE(fs::exists(ws));
  auto again = planAs("列出文件");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_THAT((*again)->files, IsEmpty());
}
#endif

TEST_F(TasksTest, CloseStopsTheRunningTaskAndWaitsForIt) {
  put("a.jpg", "a");
  put("b.txt", "b");
  Latch cancelled(1);
  fileTasks(*agent).settings.afterCopy = [&](std::size_t index) {
    if (index != 0) return;
    reached.count_down();
    cancelled.wait();
  };
  auto task = planned("分类整理");
  ASSERT_FALSE(startAs(task));
  reached.wait();
  {
    // Let the test see the cancel that close() makes.
    auto lock = agent->lock();
    auto original = task->cancel;
    task->cancel = [original, &cancelled] {
      original();
      cancelled.count_down();
    };
  }
  agent->close();
  EXPECT_EQ(task->state, TaskState::cancelled);
  EXPECT_EQ(task->message, kStopped);
  EXPECT_THAT(resultFolders(), IsEmpty());
}

TEST_F(TasksTest, StateAndStatusMayBeReadWhileATaskRuns) {
  for (int i = 0; i < 6; ++i) put("f" + std::to_string(i) + ".jpg", std::string(100000, 'x'));
  const std::string token = pairPhone();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      state();
      phoneGet(token, "/api/status");
      ++reads;
    }
  });
  // Each copy waits until the reader has read twice meanwhile, so that reads and the task's
  // writes really interleave (bounded, in case the reader is stuck).
  fileTasks(*agent).settings.afterCopy = [&](std::size_t) {
    const int start = reads.load();
    for (int i = 0; i < 2000 && reads.load() < start + 2; ++i) std::this_thread::sleep_for(1ms);
  };
  net::Response w = phonePost(token, "/api/tasks/plan", {{"command", "分类整理"}});
  ASSERT_EQ(w.status, 200) << w.body;
  const std::string id = body(w)["id"].get<std::string>();
  ASSERT_EQ(phonePost(token, "/api/tasks/start", {{"id", id}}).status, 200);
  std::shared_ptr<FileTask> task;
  {
    auto lock = agent->lock();
    task = findTask(*agent, id);
  }
  EXPECT_EQ(waitEnd(task).state, TaskState::done);
  done = true;
  reader.join();
  EXPECT_GE(reads.load(), 12);
}

// ---- Copies -----------------------------------------------------------------------------------

class CopyTest : public TasksTest {
protected:
  void SetUp() override {
    TasksTest::SetUp();
    fs::create_directories(ws / "out");
    auto lock = agent->lock();
    dest = *agent->root().openFolder("out");
  }
  FileSnapshot snap(const std::string& name) {
    auto lock = agent->lock();
    auto info = agent->root().stat(name);
    EXPECT_TRUE(info);
    return FileSnapshot{name, static_cast<std::int64_t>(info->size), info->modified};
  }
  Error copy(const FileSnapshot& file, std::uint64_t maxBytes = 10u * 1024 * 1024,
             std::function<void(std::uint64_t)> afterBlock = {}, const Context& ctx = Context()) {
    created.reset();
    return copySnapshot(ctx, agent->root(), dest, file.name, file, maxBytes, &created, afterBlock);
  }
  WorkspaceRoot dest;
  std::optional<FileId> created;
};

TEST_F(CopyTest, CopiesInBlocksAndKeepsTheBytes) {
  std::string content(3 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  put("big.bin", content);
  std::vector<std::uint64_t> blocks;
  ASSERT_FALSE(copy(snap("big.bin"), 10u * 1024 * 1024, [&](std::uint64_t n) { blocks.push_back(n); }));
  EXPECT_THAT(blocks, ElementsAre(65536u, 131072u, 196608u, content.size()));
  EXPECT_TRUE(Sandbox::read(ws / "out/big.bin") == content);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, *fileIdOf(*dest.openRead("big.bin")));
  // The target is new: an existing one is never written over.
  const Error again = copy(snap("big.bin"));
  EXPECT_EQ(again.message(), "文件已存在");
  EXPECT_FALSE(created);
  EXPECT_TRUE(Sandbox::read(ws / "out/big.bin") == content);
}

TEST_F(CopyTest, ChangesDuringTheCopyAreCaught) {
  const std::string content(2 * 65536 + 5, 'c');
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;  // after the first block
    std::string message;
  };
  const std::vector<Case> cases = {
      {"grows", [](const fs::path& p) {
         std::ofstream(p, std::ios::app | std::ios::binary) << std::string(70000, 'g');
       }, "文件在复制期间变大"},
      {"shrinks", [](const fs::path& p) { fs::resize_file(p, 65536 + 10); }, "文件在复制期间变化"},
      {"rewritten", [](const fs::path& p) {
         // Same size, new bytes and a new time.
         const auto t = fs::last_write_time(p);
         std::ofstream(p, std::ios::in | std::ios::out | std::ios::binary) << "XYZ";
         fs::last_write_time(p, t + 1s);
       }, "文件在复制期间变化"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = put(c.name, content);
    const FileSnapshot file = snap(c.name);
    const Error e = copy(file, 10u * 1024 * 1024, [&](std::uint64_t copied) {
      if (copied == 65536) c.change(source);
    });
    EXPECT_EQ(e.message(), c.message);
    ASSERT_TRUE(created) << "the clean-up knows the target";
    EXPECT_LE(fs::file_size(ws / "out" / c.name), content.size()) << "nothing past the planned size is written";
  }
  // More than the copy limit, even when planned larger.
  put("limited", content);
  EXPECT_EQ(copy(snap("limited"), 65536).message(), "文件在复制期间变大");
}

TEST_F(CopyTest, TheSourceMustStillBeThePlannedRegularFileWhenOpened) {
  put("a.txt", "seven!!");
  const FileSnapshot file = snap("a.txt");
  fs::resize_file(ws / "a.txt", 3);
  EXPECT_EQ(copy(file).message(), "文件在执行期间变化，请重新生成计划");
  EXPECT_FALSE(created);
  EXPECT_FALSE(fs::exists(ws / "out/a.txt")) << "nothing is created for a changed file";
  if (canCreateSymlinks()) {
    // A link to a file with the planned size and time: the open refuses it, nothing is read.
    put("b.txt", "secret!");
    const FileSnapshot b = snap("b.txt");
    const auto time = fs::last_write_time(ws / "b.txt");
    fs::remove(ws / "b.txt");
    createSymlink(secret, ws / "b.txt");
    fs::last_write_time(secret, time);
    EXPECT_EQ(copy(b).message(), "文件在执行期间变化，请重新生成计划");
    EXPECT_FALSE(fs::exists(ws / "out/b.txt"));
  }
  fs::create_directory(ws / "c.txt");
  EXPECT_EQ(copy(FileSnapshot{"c.txt", 0, {}}).message(), "文件在执行期间变化，请重新生成计划");
}

TEST_F(CopyTest, AStoppedContextEndsTheCopy) {
  put("a.bin", std::string(3 * 65536, 'a'));
  std::stop_source stop;
  const Context ctx(stop.get_token());
  const Error e = copy(snap("a.bin"), 10u * 1024 * 1024, [&](std::uint64_t copied) {
    if (copied == 65536) stop.request_stop();
  }, ctx);
  EXPECT_EQ(e.message(), kStopped);
  EXPECT_EQ(fs::file_size(ws / "out/a.bin"), 65536u);
}

// ---- Phone routes -----------------------------------------------------------------------------

TEST_F(TasksTest, PhonePlansStartsAndDownloadsTheInventory) {
  put("=cmd.csv", "x");
  put("合同.pdf", "pdf");
  const std::string token = pairPhone();
  net::Response w = phonePost(token, "/api/tasks/plan", {{"command", "生成报告"}});
  ASSERT_EQ(w.status, 200) << w.body;
  Json plan = body(w);
  EXPECT_EQ(plan["state"], "planned");
  EXPECT_EQ(plan["files"].size(), 2u);
  const std::string id = plan["id"].get<std::string>();

  w = phoneGet(token, "/api/result?id=" + id);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(errorOf(w), "结果不可用") << "not done yet";

  ASSERT_EQ(phonePost(token, "/api/tasks/start", {{"id", id}}).status, 200);
  std::shared_ptr<FileTask> task;
  {
    auto lock = agent->lock();
    task = findTask(*agent, id);
  }
  const FileTask t = waitEnd(task);
  ASSERT_EQ(t.state, TaskState::done);

  Json status = body(phoneGet(token, "/api/status"));
  ASSERT_EQ(status["tasks"].size(), 1u);
  EXPECT_EQ(status["tasks"][0]["state"], "done");
  EXPECT_EQ(status["tasks"][0]["result"], t.result);
  EXPECT_EQ(status["tasks"][0]["progress"], 100);

  w = phoneGet(token, "/api/result?id=" + id);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(w.headers.get("Content-Disposition"),
            "attachment; filename*=utf-8''%E6%96%87%E4%BB%B6%E6%B8%85%E5%8D%95.csv");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  const fs::path csv = ws / u8(t.outputDir) / u8("文件清单.csv");
  EXPECT_EQ(w.body, Sandbox::read(csv));
  EXPECT_NE(w.body.find("\n'=cmd.csv,1,"), std::string::npos);

  w = callPhone(phoneRequest("POST", "/api/result?id=" + id, "{}", "zelt_phone=" + token));
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(errorOf(w), "需要 GET 请求");
  for (const std::string& bad : {std::string(), std::string(64, 'a'), id.substr(1)}) {
    w = phoneGet(token, "/api/result?id=" + bad);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(errorOf(w), "结果不可用");
  }

  // The file behind a finished task: at most 2 MiB, a regular file, still there.
  fs::resize_file(csv, 2 * 1024 * 1024);
  w = phoneGet(token, "/api/result?id=" + id);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body.size(), 2u * 1024 * 1024);
  fs::resize_file(csv, 2 * 1024 * 1024 + 1);
  w = phoneGet(token, "/api/result?id=" + id);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "结果文件无效");
  fs::remove(csv);
  fs::create_directory(csv);
  w = phoneGet(token, "/api/result?id=" + id);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "结果文件无效");
  fs::remove(csv);
  w = phoneGet(token, "/api/result?id=" + id);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(errorOf(w), "结果文件已移动或删除");
  if (canCreateSymlinks()) {
    createSymlink(secret, csv);
    w = phoneGet(token, "/api/result?id=" + id);
    EXPECT_EQ(w.status, 400) << "a link is never read through";
    EXPECT_EQ(w.body.find("secret!"), std::string::npos);
  }
}

TEST_F(TasksTest, PhoneRouteErrorsCarryTheirMessages) {
  put("a.txt", "a");
  const std::string token = pairPhone();
  net::Response w = phonePost(token, "/api/tasks/plan", {{"command", "帮我整理"}});
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), kVocabulary);
  w = phonePost(token, "/api/tasks/plan", {{"command", std::string(501, 'x')}});
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "指令过长");
  w = callPhone(phoneRequest("GET", "/api/tasks/plan", {}, "zelt_phone=" + token));
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(errorOf(w), "需要 POST 请求");
  w = phonePost(token, "/api/tasks/plan", {{"command", "列出文件"}, {"extra", 1}});
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "请求格式错误");

  // The center's task is not the phone's to start, cancel or download.
  auto cloudTask = planned("列出文件");
  for (const std::string& id : {cloudTask->id, std::string(), std::string(64, 'f')}) {
    w = phonePost(token, "/api/tasks/start", {{"id", id}});
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(errorOf(w), kStale);
    w = phonePost(token, "/api/tasks/cancel", {{"id", id}});
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(errorOf(w), "任务不存在");
  }
  EXPECT_EQ(view(cloudTask).state, TaskState::planned);
  EXPECT_EQ(body(phoneGet(token, "/api/status"))["tasks"].size(), 0u);

  // Without a session, nothing.
  w = callPhone(phoneRequest("POST", "/api/tasks/plan", Json{{"command", "列出文件"}}.dump()));
  EXPECT_EQ(w.status, 401);

  // Planning from the phone leaves the center's planned task alone, and starting twice fails.
  w = phonePost(token, "/api/tasks/plan", {{"command", "列出文件"}});
  const std::string id = body(w)["id"].get<std::string>();
  EXPECT_EQ(view(cloudTask).state, TaskState::planned);
  ASSERT_EQ(phonePost(token, "/api/tasks/start", {{"id", id}}).status, 200);
  w = phonePost(token, "/api/tasks/start", {{"id", id}});
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(errorOf(w), kStale);
}

}  // namespace
}  // namespace zelt::test
