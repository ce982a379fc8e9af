// The artifact store: ids, content types, the record's exact form, readArtifact against records
// and files changed by hand (each refusal with its message and nothing on disk changed), the
// list (owners, order, the newest 100), chunks for the center, and the console's my-works routes.
#include "workspace/artifacts.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "core/token.h"
#include "front/front_fixture.h"
#include "support/links.h"

namespace zelt::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kOtherID = "fedcba9876543210fedcba9876543210";
const std::string kOwner = "cloud:device-1";
const std::string kFolder = "AI-作品-" + kID;
// The platform's separator in a record's path, and the other one.
const std::string kSep = fs::path::preferred_separator == '\\' ? "\\" : "/";
const std::string kOtherSep = fs::path::preferred_separator == '\\' ? "/" : "\\";

fs::path u8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// A record's fields as text, written out by hand (not by the code under test) so that the tests
// see what is on disk.
struct RecordText {
  std::string id = kID;
  std::string filename = "报告.txt";
  std::string kind = "txt";
  std::string path = kFolder + kSep + "报告.txt";
  std::string size = "5";
  std::string created = "1700000000000";
  std::string owner = kOwner;
  std::string sha256 = sha256Hex("hello");
  std::string specHash = std::string(64, 'a');

  std::string json() const {
    auto q = [](const std::string& s) { return encodeJson(Json(s)); };
    return "{\"id\":" + q(id) + ",\"filename\":" + q(filename) + ",\"kind\":" + q(kind) + ",\"path\":" + q(path) +
           ",\"size\":" + size + ",\"created\":" + created + ",\"owner\":" + q(owner) + ",\"sha256\":" + q(sha256) +
           ",\"spec_hash\":" + q(specHash) + "}";
  }
};

// Everything under a folder, links not followed: path → type and, for files, the bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status st = fs::symlink_status(it->path());
    const std::string rel = pathToUtf8(fs::relative(it->path(), root));
    if (fs::is_symlink(st)) {
      out[rel] = "link " + pathToUtf8(fs::read_symlink(it->path()));
    } else if (fs::is_directory(st)) {
      out[rel] = "folder";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

class ArtifactStoreTest : public SandboxTest {
protected:
  void SetUp() override {
    fs::create_directories(sandbox / "ws");
    auto opened = WorkspaceRoot::open(sandbox / "ws");
    ASSERT_TRUE(opened) << opened.error().detail();
    root = std::move(*opened);
  }

  fs::path ws(std::string_view rel) const { return sandbox.path() / "ws" / u8(rel); }
  // Empties the workspace; the folder itself stays, the handle open on it.
  void clear() const {
    for (const auto& entry : fs::directory_iterator(ws(""))) fs::remove_all(entry.path());
  }
  // An artifact as the writer leaves it: the folder, the file, the record.
  void put(const RecordText& record, std::string_view bytes, const std::string& id = kID) {
    const std::string folder = "AI-作品-" + id;
    fs::create_directories(ws(folder));
    sandbox.write("ws/" + folder + "/" + record.filename, bytes);
    sandbox.write("ws/" + folder + "/作品信息.json", record.json());
  }
  static RecordText recordFor(const std::string& id, const std::string& filename, std::string_view bytes,
                              const std::string& created, const std::string& owner = kOwner) {
    RecordText r;
    r.id = id;
    r.filename = filename;
    r.kind = filename.substr(filename.rfind('.') + 1);
    r.path = "AI-作品-" + id + kSep + filename;
    r.size = std::to_string(bytes.size());
    r.created = created;
    r.owner = owner;
    r.sha256 = sha256Hex(bytes);
    return r;
  }

  WorkspaceRoot root;
};

TEST(ArtifactIDTest, ExactlyThirtyTwoHexDigitsOfEitherCase) {
  const std::pair<std::string, bool> cases[] = {
      {kID, true},
      {"0123456789ABCDEF0123456789ABCDEF", true},
      {"0123456789aBcDeF0123456789AbCdEf", true},
      {"", false},
      {kID.substr(1), false},
      {kID + "0", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456789abcdef0123456789abcde/", false},
      {"0123456789abcdef 123456789abcdef", false},
      {"0123456789abcdef0123456789abcd\xC3\xA9", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(validArtifactID(id), valid) << id;
}

TEST(ArtifactContentTypeTest, EveryKindHasItsType) {
  const std::pair<const char*, const char*> cases[] = {
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"pdf", "application/pdf"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"image", "image/png"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"exe", ""},
      {"PDF", ""},
      {"", ""},
  };
  for (const auto& [kind, type] : cases) EXPECT_EQ(artifactContentType(kind), type) << kind;
}

TEST(ArtifactRecordTest, EncodedCompactWithMembersInOrder) {
  ArtifactRecord record{kID, "报告.txt", "txt", artifactRecordPath(kID, "报告.txt"), 5, 1700000000000, kOwner,
                        sha256Hex("hello"), std::string(64, 'a')};
  EXPECT_EQ(artifactRecordPath(kID, "报告.txt"), kFolder + kSep + "报告.txt");
  EXPECT_EQ(encodeArtifactRecord(record), RecordText().json());
  Result<ArtifactRecord> back = decodeArtifactRecord(RecordText().json());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, record);
}

TEST(ArtifactRecordTest, DecodingRefusesAnythingButTheNineMembers) {
  const std::string good = RecordText().json();
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"not JSON", "id=1"},
      {"an array", "[" + good + "]"},
      {"trailing data", good + "{}"},
      {"a member missing", replaced(",\"kind\":\"txt\"", "")},
      {"a member more", replaced("{", "{\"x\":1,")},
      {"a null owner", replaced("\"owner\":\"" + kOwner + "\"", "\"owner\":null")},
      {"a size as text", replaced("\"size\":5", "\"size\":\"5\"")},
      {"a fractional size", replaced("\"size\":5", "\"size\":5.5")},
      {"a size of 2^63", replaced("\"size\":5", "\"size\":9223372036854775808")},
      {"4097 bytes", good + std::string(4097 - good.size(), ' ')},
  };
  for (const auto& [what, text] : cases) {
    Result<ArtifactRecord> r = decodeArtifactRecord(text);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().message(), "作品记录无效") << what;
  }
  // White space up to the limit itself is still one record.
  EXPECT_TRUE(decodeArtifactRecord(good + std::string(4096 - good.size(), ' ')));
}

TEST_F(ArtifactStoreTest, AVerifiedArtifactReadsBack) {
  put(RecordText(), "hello");
  for (const std::string& owner : {kOwner, std::string()}) {
    Result<ArtifactRecord> r = readArtifact(root, kID, owner);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Filename, "报告.txt");
    EXPECT_EQ(r->Size, 5);
    EXPECT_EQ(r->Created, 1700000000000);
    EXPECT_EQ(r->SHA256, sha256Hex("hello"));
  }
}

// Each record or file changed by hand is refused with its message, and reading changes nothing.
TEST_F(ArtifactStoreTest, TamperedArtifactsAreRefusedAndLeftAsTheyAre) {
  struct Case {
    const char* what;
    std::function<void(RecordText&)> edit;  // the record as written
    std::string id = kID;                    // the id asked for
    std::string owner = kOwner;
    std::string message = "作品不可用";
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const std::vector<Case> cases = {
      {"a bad id", nullptr, "0123", kOwner, "作品编号无效"},
      {"an id with a path in it", nullptr, "../" + kID.substr(3), kOwner, "作品编号无效"},
      {"the id of another artifact", [](RecordText& r) { r.id = kOtherID; }},
      {"the id in another letter case",
       [&](RecordText& r) {
         r.id = upper;
         r.path = "AI-作品-" + upper + kSep + r.filename;
       }},
      {"another owner", nullptr, kID, "cloud:device-2"},
      {"no owner in the record", [](RecordText& r) { r.owner = ""; }},
      {"size 0", [](RecordText& r) { r.size = "0"; }},
      {"size 8388609", [](RecordText& r) { r.size = "8388609"; }},
      {"a negative size", [](RecordText& r) { r.size = "-5"; }},
      {"the other path separator", [](RecordText& r) { r.path = kFolder + kOtherSep + r.filename; }},
      {"a path into another folder", [](RecordText& r) { r.path = "AI-作品-" + kOtherID + kSep + r.filename; }},
      {"a path that climbs", [](RecordText& r) { r.path = kFolder + kSep + ".." + kSep + r.filename; }},
      {"a name with a slash",
       [](RecordText& r) {
         r.filename = "a/报告.txt";
         r.path = kFolder + kSep + r.filename;
       }},
      {"a name with a backslash",
       [](RecordText& r) {
         r.filename = "a\\报告.txt";
         r.path = kFolder + kSep + r.filename;
       }},
      {"a name with CR LF",
       [](RecordText& r) {
         r.filename = "a\r\nSet-Cookie: x=1.txt";
         r.path = kFolder + kSep + r.filename;
       }},
      {"a name with a quote",
       [](RecordText& r) {
         r.filename = "a\".txt";
         r.path = kFolder + kSep + r.filename;
       }},
      {"a name with markup",
       [](RecordText& r) {
         r.filename = "<img src=x>.txt";
         r.path = kFolder + kSep + r.filename;
       }},
      {"a name with a control character",
       [](RecordText& r) {
         r.filename = std::string("a\x01") + "b.txt";
         r.path = kFolder + kSep + r.filename;
       }},
      {"a reserved device name",
       [](RecordText& r) {
         r.filename = "con.txt";
         r.path = kFolder + kSep + r.filename;
       }},
      {"an extension of another kind", [](RecordText& r) { r.kind = "pdf"; }},
      {"a kind that is none", [](RecordText& r) { r.kind = "exe"; }},
      {"a 4097-byte record", [](RecordText& r) { r.owner += std::string(4097, 'x'); }, kID, kOwner, "作品记录无效"},
      {"a record that is not JSON", [](RecordText& r) { r.size = "five"; }, kID, kOwner, "作品记录无效"},
      {"a file of another size", [](RecordText& r) { r.size = "6"; }, kID, kOwner, "作品已移动或修改"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    RecordText record;
    if (c.edit) c.edit(record);
    fs::create_directories(ws(kFolder));
    sandbox.write("ws/" + kFolder + "/报告.txt", "hello");
    sandbox.write("ws/" + kFolder + "/作品信息.json", record.json());
    const auto before = tree(ws(""));
    Result<ArtifactRecord> r = readArtifact(root, c.id, c.owner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(tree(ws("")), before);
  }
}

TEST_F(ArtifactStoreTest, AnIdInAnotherLetterCaseIsNotTheArtifact) {
  put(RecordText(), "hello");
  const auto before = tree(ws(""));
  // A folder of that name does not exist here, or (where names ignore case) its record names
  // the id in the case it was made with.
  Result<ArtifactRecord> r = readArtifact(root, "0123456789ABCDEF0123456789ABCDEF", kOwner);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::AnyOf("文件不存在", "作品不可用"));
  EXPECT_EQ(tree(ws("")), before);
}

TEST_F(ArtifactStoreTest, AFileMovedReplacedOrMissingIsRefused) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"the file removed", [&] { fs::remove(ws(kFolder + "/报告.txt")); }},
      {"the file replaced by a folder",
       [&] {
         fs::remove(ws(kFolder + "/报告.txt"));
         fs::create_directory(ws(kFolder + "/报告.txt"));
       }},
      {"the file grown", [&] { sandbox.write("ws/" + kFolder + "/报告.txt", "hello!"); }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    clear();
    put(RecordText(), "hello");
    change();
    const auto before = tree(ws(""));
    Result<ArtifactRecord> r = readArtifact(root, kID, kOwner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "作品已移动或修改");
    EXPECT_EQ(tree(ws("")), before);
  }
}

TEST_F(ArtifactStoreTest, AFolderWithoutARecordIsNoArtifact) {
  fs::create_directories(ws(kFolder));
  sandbox.write("ws/" + kFolder + "/报告.txt", "hello");
  const auto before = tree(ws(""));
  Result<ArtifactRecord> r = readArtifact(root, kID, kOwner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "文件不存在");
  EXPECT_THAT(listArtifacts(root, ""), IsEmpty());
  EXPECT_EQ(tree(ws("")), before);
}

TEST_F(ArtifactStoreTest, LinksAreNeverFollowed) {
  ZELT_SKIP_WITHOUT_SYMLINKS();
  // The real artifact lives outside the workspace; the workspace holds links to it.
  fs::create_directories(sandbox / "outside");
  sandbox.write("outside/报告.txt", "hello");
  sandbox.write("outside/作品信息.json", RecordText().json());

  // The file replaced by a link to a file of the right size.
  put(RecordText(), "hello");
  fs::remove(ws(kFolder + "/报告.txt"));
  createSymlink(sandbox / "outside/报告.txt", ws(kFolder + "/报告.txt"));
  auto before = tree(ws(""));
  Result<ArtifactRecord> r = readArtifact(root, kID, kOwner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "作品已移动或修改");
  EXPECT_EQ(tree(ws("")), before);

  // The record replaced by a link.
  fs::remove(ws(kFolder + "/作品信息.json"));
  fs::remove(ws(kFolder + "/报告.txt"));
  sandbox.write("ws/" + kFolder + "/报告.txt", "hello");
  createSymlink(sandbox / "outside/作品信息.json", ws(kFolder + "/作品信息.json"));
  r = readArtifact(root, kID, kOwner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "不允许使用链接");

  // The whole folder replaced by a link to a complete artifact elsewhere.
  fs::remove_all(ws(kFolder));
  createSymlink(sandbox / "outside", ws(kFolder), true);
  before = tree(ws(""));
  r = readArtifact(root, kID, kOwner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "不允许使用链接");
  EXPECT_THAT(listArtifacts(root, ""), IsEmpty());
  EXPECT_EQ(tree(ws("")), before);
}

TEST_F(ArtifactStoreTest, TheListShowsTheOwnersArtifactsNewestFirst) {
  const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string c = "cccccccccccccccccccccccccccccccc";
  const std::string d = "dddddddddddddddddddddddddddddddd";
  put(recordFor(a, "一.txt", "1", "2000"), "1", a);
  put(recordFor(b, "二.md", "22", "3000", "cloud:device-2"), "22", b);
  put(recordFor(c, "三.csv", "333", "1000"), "333", c);
  // Beside them: a damaged artifact, a folder of another name, a file with the prefix, a folder
  // whose id is no id.
  put(recordFor(d, "四.txt", "4", "9000"), "44", d);
  fs::create_directories(ws("AI-结果-1"));
  sandbox.write("ws/AI-作品-" + kOtherID, "not a folder");
  fs::create_directories(ws("AI-作品-xyz"));

  auto names = [](const std::vector<ArtifactRecord>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.Filename);
    return out;
  };
  EXPECT_THAT(names(listArtifacts(root, "")), ElementsAre("二.md", "一.txt", "三.csv"));
  EXPECT_THAT(names(listArtifacts(root, kOwner)), ElementsAre("一.txt", "三.csv"));
  EXPECT_THAT(names(listArtifacts(root, "cloud:device-3")), IsEmpty());
  // The center's form of it.
  Json list = artifactList(listArtifacts(root, "cloud:device-2"));
  EXPECT_EQ(encodeJson(list), "{\"artifacts\":[" + recordFor(b, "二.md", "22", "3000", "cloud:device-2").json() + "]}");
  EXPECT_EQ(encodeJson(artifactList({})), "{\"artifacts\":[]}");
}

TEST_F(ArtifactStoreTest, OnlyTheHundredNewestAreListed) {
  for (int i = 0; i < 105; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    // Created times out of order with the names, so that the order comes from the sort.
    const int created = (i * 37) % 105;
    put(recordFor(id, "f" + std::to_string(i) + ".txt", "x", std::to_string(1000 + created)), "x", id);
  }
  std::vector<ArtifactRecord> list = listArtifacts(root, "");
  ASSERT_EQ(list.size(), 100u);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].Created, 1104 - static_cast<int>(i));
}

TEST_F(ArtifactStoreTest, ChunksReassembleTheFile) {
  std::string bytes(500 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  RecordText record = recordFor(kID, "数据.csv", bytes, "5000");
  put(record, bytes);

  Result<Json> first = artifactChunk(root, kID, kOwner, 0);
  ASSERT_TRUE(first) << first.error().message();
  const std::vector<std::string> keys = {"base64", "filename", "mime", "next", "offset", "sha256", "size"};
  std::vector<std::string> seen;
  for (const auto& [key, value] : first->items()) seen.push_back(key);
  EXPECT_EQ(seen, keys);
  EXPECT_EQ((*first)["next"], 393216);
  EXPECT_EQ((*first)["offset"], 0);
  EXPECT_EQ((*first)["filename"], "数据.csv");
  EXPECT_EQ((*first)["mime"], "text/csv; charset=utf-8");
  EXPECT_EQ((*first)["sha256"], sha256Hex(bytes));
  EXPECT_EQ((*first)["size"], 500 * 1024);

  std::string joined;
  std::int64_t offset = 0;
  int chunks = 0;
  while (offset < static_cast<std::int64_t>(bytes.size())) {
    Result<Json> chunk = artifactChunk(root, kID, kOwner, offset);
    ASSERT_TRUE(chunk) << chunk.error().message();
    std::optional<std::string> piece = base64Decode((*chunk)["base64"].get<std::string>());
    ASSERT_TRUE(piece);
    joined += *piece;
    offset = (*chunk)["next"].get<std::int64_t>();
    ASSERT_LE(++chunks, 2);
  }
  EXPECT_EQ(joined, bytes);

  // The last byte alone, and offsets outside the file.
  Result<Json> last = artifactChunk(root, kID, kOwner, static_cast<std::int64_t>(bytes.size()) - 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(base64Decode((*last)["base64"].get<std::string>()), bytes.substr(bytes.size() - 1));
  EXPECT_EQ((*last)["next"], bytes.size());
  for (std::int64_t bad : {std::int64_t{-1}, static_cast<std::int64_t>(bytes.size()), INT64_MAX}) {
    Result<Json> r = artifactChunk(root, kID, kOwner, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "下载偏移无效") << bad;
  }
  // Another owner's artifact and a bad id give readArtifact's refusals.
  Result<Json> other = artifactChunk(root, kID, "cloud:device-2", 0);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "作品不可用");
  Result<Json> badID = artifactChunk(root, "x", kOwner, 0);
  ASSERT_FALSE(badID);
  EXPECT_EQ(badID.error().message(), "作品编号无效");
}

TEST(ArtifactDispositionTest, PlainNamesQuotedOthersInTheExtendedForm) {
  EXPECT_EQ(artifactDisposition("report 1.docx"), "attachment; filename=\"report 1.docx\"");
  EXPECT_EQ(artifactDisposition("报告.docx"), "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.docx");
  EXPECT_EQ(artifactDisposition("a b;c%.txt\xC3\xA9"), "attachment; filename*=UTF-8''a%20b%3Bc%25.txt%C3%A9");
}

// ---- The console's routes ----

class ArtifactRoutesTest : public FrontTest {
protected:
  void SetUp() override {
    FrontTest::SetUp();
    agent->artifacts = newArtifactService(*agent);
  }
  fs::path ws(std::string_view rel) const { return sandbox.path() / "workspace" / u8(rel); }
  void put(const RecordText& record, std::string_view bytes) {
    fs::create_directories(ws("AI-作品-" + record.id));
    sandbox.write("workspace/AI-作品-" + record.id + "/" + record.filename, bytes);
    sandbox.write("workspace/AI-作品-" + record.id + "/作品信息.json", record.json());
  }
};

TEST_F(ArtifactRoutesTest, TheListHasEveryOwnersArtifacts) {
  net::Response empty = callLocal(console("GET", "/api/local/artifacts"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"artifacts\":[]}\n");

  RecordText a;
  RecordText b;
  b.id = kOtherID;
  b.path = "AI-作品-" + kOtherID + kSep + b.filename;
  b.owner = "cloud:device-2";
  b.created = "1800000000000";
  put(a, "hello");
  put(b, "hello");
  net::Response w = callLocal(console("GET", "/api/local/artifacts"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"artifacts\":[" + b.json() + "," + a.json() + "]}\n");
}

TEST_F(ArtifactRoutesTest, DownloadsCarryTheFileUnderItsName) {
  const std::string bytes = "# 标题\n\n正文\n";
  RecordText r;
  r.filename = "说明.md";
  r.kind = "md";
  r.path = kFolder + kSep + r.filename;
  r.size = std::to_string(bytes.size());
  put(r, bytes);
  net::Response w = callLocal(console("GET", "/api/local/artifact?id=" + kID));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, bytes);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(w.headers.get("Content-Disposition"), "attachment; filename*=UTF-8''%E8%AF%B4%E6%98%8E.md");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  // The agent's lock is free again once the handler returns: the body is sent without it.
  EXPECT_TRUE(agent->tryLock().owns_lock());
}

TEST_F(ArtifactRoutesTest, RefusalsOfTheRoutes) {
  RecordText damaged;
  damaged.filename = "a\".txt";
  damaged.path = kFolder + kSep + damaged.filename;
  put(damaged, "hello");
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/local/artifacts", 405, "需要GET请求"},
      {"POST", "/api/local/artifact?id=" + kID, 405, "需要GET请求"},
      {"GET", "/api/local/artifact", 404, "作品不可用"},
      {"GET", "/api/local/artifact?id=../x", 404, "作品不可用"},
      {"GET", "/api/local/artifact?id=" + kOtherID, 404, "作品不可用"},
      {"GET", "/api/local/artifact?id=" + kID, 404, "作品不可用"},
  };
  for (const Case& c : cases) {
    net::Response w = callLocal(console(c.method, c.target, "{}"));
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(errorOf(w), c.error) << c.method << " " << c.target;
    EXPECT_FALSE(w.headers.has("Content-Disposition")) << c.target;
  }
}

}  // namespace
}  // namespace zelt::test
