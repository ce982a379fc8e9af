#include "system/workspace_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/links.h"
#include "support/sandbox.h"

namespace zelt {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

fs::path u8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string readAll(File& file) {
  auto bytes = file.readUpTo(std::numeric_limits<std::size_t>::max());
  EXPECT_TRUE(bytes) << bytes.error().detail();
  return bytes ? *bytes : std::string();
}

// Every test runs twice: with the kernel's openat2 resolver and with the component walk used
// where the kernel lacks it. Elsewhere than Linux both runs use the same code.
class WorkspaceRootTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    workspace_detail::setKernelResolverEnabled(GetParam());
    fs::create_directories(sandbox / "outside");
    secret = sandbox.write("outside/secret.txt", "secret");
    ws = sandbox / "ws";
    fs::create_directories(ws / "a/b");
    sandbox.write("ws/a/b/file.txt", "deep");
    sandbox.write("ws/top.txt", "top");
    // Links of every kind: relative and absolute, to files and folders, inside and outside,
    // and one pointing nowhere. Where links cannot be made, the cases that need them are left
    // out (see support/links.h).
    links = test::canCreateSymlinks();
    if (links) {
      test::createSymlink("../outside", ws / "link-to-outside", true);
      test::createSymlink(sandbox / "outside", ws / "abs-link", true);
      test::createSymlink(secret, ws / "link-to-secret");
      test::createSymlink("top.txt", ws / "link-inside");
      test::createSymlink("a", ws / "dir-link", true);
      test::createSymlink("../outside/planted.txt", ws / "dangling");
    }
    auto opened = WorkspaceRoot::open(ws);
    ASSERT_TRUE(opened) << opened.error().detail();
    root = std::move(*opened);
  }

  void TearDown() override { workspace_detail::setKernelResolverEnabled(true); }

  // The folder outside the workspace holds exactly what it held at the start.
  void expectOutsideUntouched() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(sandbox / "outside")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"secret.txt"});
    EXPECT_EQ(Sandbox::read(secret), "secret");
  }

  Sandbox sandbox;
  fs::path secret;
  fs::path ws;
  WorkspaceRoot root;
  bool links = false;  // the links above exist
};

// Owner-only modes exist on POSIX only; on Windows new files and folders take the access list
// of the folder they are made in.
void expectMode(const fs::path& p, fs::perms mode) {
#ifndef _WIN32
  EXPECT_EQ(fs::symlink_status(p).permissions() & fs::perms::mask, mode) << p;
#else
  (void)p;
  (void)mode;
#endif
}

INSTANTIATE_TEST_SUITE_P(Resolvers, WorkspaceRootTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Kernel" : "Walk"; });

// --- escapes ---------------------------------------------------------------------------------

// Paths that no operation may use: not relative, with dot steps, empty names, or a link on the
// way to the last name.
TEST_P(WorkspaceRootTest, EveryOperationRefusesPathsThatCouldLeaveTheFolder) {
  using K = FileErrorKind;
  struct Case {
    std::string rel;
    std::set<K> kinds;
  };
  const std::set<K> invalid = {K::invalidPath};
  const std::set<K> link = {K::link};
  std::vector<Case> cases = {
      {"../x", invalid},
      {"..", invalid},
      {"a/../../x", invalid},
      {"a/..", invalid},
      {"/etc/passwd", invalid},
      {"a/./../../x", invalid},
      {"./top.txt", invalid},
      {"a/./b", invalid},
      {"", invalid},
      {"a//b", invalid},
      {"top.txt/", invalid},
      {"dir-link/", invalid},
      {"link-to-outside/", invalid},
      {std::string("top.txt\0/../x", 13), invalid},
      {std::string("a\0", 2), invalid},
  };
  if (links) {
    for (const char* rel : {"link-to-outside/secret.txt", "link-to-outside/new.txt", "abs-link/secret.txt",
                            "dir-link/b/file.txt", "dir-link/b", "link-to-outside/x/y"}) {
      cases.push_back({rel, link});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("path \"" + c.rel + "\"");
    auto check = [&](const char* op, K kind, const FileError& err) {
      EXPECT_TRUE(c.kinds.count(kind) == 1) << op << " gave kind " << static_cast<int>(kind) << " "
                                            << err.detail();
    };
    auto st = root.stat(c.rel);
    check("stat", st.kind(), st.error());
    auto ls = root.list(c.rel);
    check("list", ls.kind(), ls.error());
    auto rd = root.openRead(c.rel);
    check("openRead", rd.kind(), rd.error());
    auto cr = root.createFile(c.rel);
    check("createFile", cr.kind(), cr.error());
    const FileError md = root.mkdir(c.rel, true);
    check("mkdir", md.kind(), md);
    const FileError rm = root.remove(c.rel);
    check("remove", rm.kind(), rm);
    const FileError rt = root.removeTree(c.rel);
    check("removeTree", rt.kind(), rt);
    auto of = root.openFolder(c.rel);
    check("openFolder", of.kind(), of.error());
    auto cf = root.createFolder(c.rel);
    check("createFolder", cf.kind(), cf.error());
    // An identity that matches nothing here, and the workspace's own.
    const FileError ri = root.removeIfSame(c.rel, FileId{});
    check("removeIfSame", ri.kind(), ri);
    const FileError rs = root.removeIfSame(c.rel, *root.id());
    check("removeIfSame(root id)", rs.kind(), rs);
  }
  EXPECT_EQ(root.stat("..x").kind(), FileErrorKind::notFound);  // a name that only starts with dots is fine
  expectOutsideUntouched();
  EXPECT_EQ(Sandbox::read(ws / "a/b/file.txt"), "deep");
  EXPECT_EQ(Sandbox::read(ws / "top.txt"), "top");
}

TEST_P(WorkspaceRootTest, ALinkAsTheLastNameIsNeverFollowed) {
  ZELT_SKIP_WITHOUT_SYMLINKS();
  for (const char* rel : {"link-to-secret", "link-inside", "link-to-outside", "abs-link", "dir-link", "dangling"}) {
    SCOPED_TRACE(rel);
    auto rd = root.openRead(rel);
    EXPECT_EQ(rd.kind(), FileErrorKind::link) << rd.error().detail();
    EXPECT_EQ(rd.error().message(), "不允许使用链接");
    auto st = root.stat(rel);
    ASSERT_TRUE(st) << st.error().detail();
    EXPECT_EQ(st->type, FileType::symlink);
    // Exclusive creation collides with the link itself, even a dangling one.
    EXPECT_EQ(root.createFile(rel).kind(), FileErrorKind::exists);
    EXPECT_EQ(root.mkdir(rel, true).kind(), FileErrorKind::exists);
  }
  for (const char* rel : {"link-to-outside", "abs-link", "dir-link"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(root.list(rel).kind(), FileErrorKind::link);
    EXPECT_EQ(root.openFolder(rel).kind(), FileErrorKind::link);
    EXPECT_EQ(root.createFolder(rel).kind(), FileErrorKind::exists);
  }
  expectOutsideUntouched();
}

TEST_P(WorkspaceRootTest, RemovingALinkRemovesOnlyTheLink) {
  ZELT_SKIP_WITHOUT_SYMLINKS();
  ASSERT_FALSE(root.remove("link-to-secret"));
  ASSERT_FALSE(root.removeTree("link-to-outside"));
  ASSERT_FALSE(root.removeTree("abs-link"));
  ASSERT_FALSE(root.removeTree("dir-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "link-to-secret")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "link-to-outside")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "dir-link")));
  expectOutsideUntouched();
  EXPECT_EQ(Sandbox::read(ws / "a/b/file.txt"), "deep");
}

TEST_P(WorkspaceRootTest, RemoveTreeDeletesAResultFolderWithoutFollowingLinksInIt) {
  ASSERT_FALSE(root.mkdir("AI-结果-1"));
  ASSERT_FALSE(root.mkdir("AI-结果-1/图片"));
  {
    auto f = root.createFile("AI-结果-1/图片/a.png");
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->write("png"));
  }
  // Links planted inside the result folder, to a folder and a file outside and inside.
  if (links) {
    test::createSymlink(sandbox / "outside", ws / u8("AI-结果-1/out"), true);
    test::createSymlink(secret, ws / u8("AI-结果-1/图片/secret"));
    test::createSymlink(ws / "a", ws / u8("AI-结果-1/in"), true);
  }
  ASSERT_FALSE(root.removeTree("AI-结果-1"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / u8("AI-结果-1"))));
  expectOutsideUntouched();
  EXPECT_EQ(Sandbox::read(ws / "a/b/file.txt"), "deep");
  // Nothing there is fine; the workspace itself is not removable.
  EXPECT_FALSE(root.removeTree("AI-结果-1"));
  EXPECT_FALSE(root.removeTree("missing/below"));
  EXPECT_EQ(root.removeTree(".").kind(), FileErrorKind::invalidPath);
  EXPECT_TRUE(fs::is_directory(ws));
}

// --- clean-ups that remove only what they created --------------------------------------------

TEST_P(WorkspaceRootTest, CreateFolderMakesANewFolderAndOpensIt) {
  auto made = root.createFolder("AI-结果-1");
  ASSERT_TRUE(made) << made.error().detail();
  EXPECT_EQ(made->path(), ws / u8("AI-结果-1"));
  expectMode(ws / u8("AI-结果-1"), fs::perms::owner_all);
  auto inner = made->createFolder("图片");
  ASSERT_TRUE(inner) << inner.error().detail();
  {
    auto f = inner->createFile("a.png");
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->write("png"));
  }
  EXPECT_EQ(Sandbox::read(ws / u8("AI-结果-1/图片/a.png")), "png");
  // Only new folders: an existing one, a file or a link at the name all collide.
  EXPECT_EQ(root.createFolder("AI-结果-1").kind(), FileErrorKind::exists);
  EXPECT_EQ(root.createFolder("top.txt").kind(), FileErrorKind::exists);
  EXPECT_EQ(root.createFolder("missing/x").kind(), FileErrorKind::notFound);
  EXPECT_EQ(root.createFolder(".").kind(), FileErrorKind::invalidPath);
  // The handle stays with the folder made, not with the name.
  fs::rename(ws / u8("AI-结果-1"), ws / "renamed");
  EXPECT_EQ(made->stat("图片/a.png")->size, 3u);
}

TEST_P(WorkspaceRootTest, IdentitiesFollowTheEntryNotTheName) {
  auto folder = root.createFolder("out");
  ASSERT_TRUE(folder);
  auto file = folder->createFile("f.txt");
  ASSERT_TRUE(file);
  auto fileId = fileIdOf(*file);
  ASSERT_TRUE(fileId) << fileId.error().detail();
  auto folderId = folder->id();
  ASSERT_TRUE(folderId);
  EXPECT_NE(*fileId, *folderId);
  EXPECT_EQ(*fileIdOf(*root.openRead("out/f.txt")), *fileId) << "another handle to the same file";
  EXPECT_EQ(*root.openFolder("out")->id(), *folderId);
  EXPECT_NE(*root.id(), *folderId);
  ASSERT_FALSE(file->close());
  EXPECT_EQ(fileIdOf(*file).kind(), FileErrorKind::io) << "a closed file has none";
  WorkspaceRoot closed;
  EXPECT_EQ(closed.id().kind(), FileErrorKind::io);
}

TEST_P(WorkspaceRootTest, RemoveIfSameRemovesOnlyTheEntryItWasGiven) {
  auto folder = root.createFolder("out");
  ASSERT_TRUE(folder);
  const FileId folderId = *folder->id();
  FileId fileId;
  {
    auto f = folder->createFile("mine.txt");
    ASSERT_TRUE(f);
    fileId = *fileIdOf(*f);
  }
  // Another file takes the name of ours: it stays, and says why.
  fs::rename(ws / "out/mine.txt", ws / "out/moved.txt");
  sandbox.write("ws/out/mine.txt", "someone else's");
  FileError err = folder->removeIfSame("mine.txt", fileId);
  EXPECT_EQ(err.kind(), FileErrorKind::exists);
  EXPECT_EQ(err.message(), "已被其他文件替换");
  EXPECT_EQ(Sandbox::read(ws / "out/mine.txt"), "someone else's");
  // Ours, under whatever name it has now, goes.
  EXPECT_FALSE(folder->removeIfSame("moved.txt", fileId));
  EXPECT_FALSE(fs::exists(ws / "out/moved.txt"));
  EXPECT_EQ(folder->removeIfSame("moved.txt", fileId).kind(), FileErrorKind::notFound);
  // The folder holds a foreign file: it is not removed.
  EXPECT_EQ(root.removeIfSame("out", folderId).kind(), FileErrorKind::notEmpty);
  EXPECT_TRUE(fs::exists(ws / "out/mine.txt"));
  // Another folder at our folder's name is not ours either, even when empty.
  fs::rename(ws / "out", ws / "out-moved");
  fs::create_directory(ws / "out");
  EXPECT_EQ(root.removeIfSame("out", folderId).kind(), FileErrorKind::exists);
  EXPECT_TRUE(fs::is_directory(ws / "out"));
  fs::remove(ws / "out-moved/mine.txt");
  // Without POSIX delete semantics (Wine, older Windows) an open folder goes only with its last
  // handle.
  folder->close();
  EXPECT_FALSE(root.removeIfSame("out-moved", folderId));
  EXPECT_FALSE(fs::exists(ws / "out-moved"));
}

TEST_P(WorkspaceRootTest, RemoveIfSameNeverRemovesThroughALink) {
  ZELT_SKIP_WITHOUT_SYMLINKS();
  auto folder = root.createFolder("out");
  ASSERT_TRUE(folder);
  const FileId folderId = *folder->id();
  const FileId secretId = *fileIdOf(*WorkspaceRoot::open(sandbox / "outside")->openRead("secret.txt"));
  // The folder is swapped for a link to the outside folder, and a file of ours for a link to
  // the very file whose identity it is asked to remove.
  fs::rename(ws / "out", ws / "out-moved");
  test::createSymlink(sandbox / "outside", ws / "out", true);
  test::createSymlink(secret, ws / "secret-link");
  EXPECT_EQ(root.removeIfSame("out", folderId).kind(), FileErrorKind::exists);
  EXPECT_EQ(root.removeIfSame("out/secret.txt", secretId).kind(), FileErrorKind::link);
  EXPECT_EQ(root.removeIfSame("secret-link", secretId).kind(), FileErrorKind::exists);
  expectOutsideUntouched();
  EXPECT_TRUE(fs::is_symlink(ws / "secret-link"));
}

// --- races: the type is checked on the opened handle ----------------------------------------

TEST_P(WorkspaceRootTest, AFileSwappedForALinkAfterStatIsRefused) {
  ZELT_SKIP_WITHOUT_SYMLINKS();
  sandbox.write("ws/report.csv", "rows");
  auto before = root.stat("report.csv");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->type, FileType::regular);
  fs::remove(ws / "report.csv");
  test::createSymlink(secret, ws / "report.csv");
  auto opened = root.openRead("report.csv");
  EXPECT_EQ(opened.kind(), FileErrorKind::link);
  EXPECT_EQ(root.stat("report.csv")->type, FileType::symlink);
}

TEST_P(WorkspaceRootTest, AFolderSwappedForALinkAfterListingIsRefused) {
  ZELT_SKIP_WITHOUT_SYMLINKS();
  sandbox.write("ws/sub/f.txt", "mine");
  auto entries = root.list(".");
  ASSERT_TRUE(entries);
  const auto sub = std::find_if(entries->begin(), entries->end(), [](const DirEntry& e) { return e.name == "sub"; });
  ASSERT_NE(sub, entries->end());
  EXPECT_EQ(sub->info.type, FileType::directory);

  fs::rename(ws / "sub", sandbox / "moved-away");
  test::createSymlink(sandbox / "outside", ws / "sub", true);
  sandbox.write("outside/f.txt", "outside");
  EXPECT_EQ(root.openRead("sub/f.txt").kind(), FileErrorKind::link);
  EXPECT_EQ(root.openRead("sub/secret.txt").kind(), FileErrorKind::link);
  EXPECT_EQ(root.list("sub").kind(), FileErrorKind::link);
  EXPECT_EQ(root.createFile("sub/new.txt").kind(), FileErrorKind::link);
  EXPECT_EQ(root.mkdir("sub/new").kind(), FileErrorKind::link);
  EXPECT_EQ(root.remove("sub/secret.txt").kind(), FileErrorKind::link);
  EXPECT_EQ(root.stat("sub/secret.txt").kind(), FileErrorKind::link);
  fs::remove(sandbox / "outside/f.txt");
  expectOutsideUntouched();
}

TEST_P(WorkspaceRootTest, AnOpenFileKeepsReadingWhatWasOpened) {
  sandbox.write("ws/doc.txt", "original");
  auto file = root.openRead("doc.txt");
  ASSERT_TRUE(file);
  // The name is moved away and something else takes it: a link to the secret, or another file
  // where links cannot be made.
  fs::rename(ws / "doc.txt", sandbox / "doc-moved.txt");
  if (links) {
    test::createSymlink(secret, ws / "doc.txt");
  } else {
    sandbox.write("ws/doc.txt", "replaced");
  }
  EXPECT_EQ(readAll(*file), "original");
}

TEST_P(WorkspaceRootTest, TheRootIsAHandleNotAPath) {
  fs::rename(ws, sandbox / "renamed");
  auto st = root.stat("top.txt");
  ASSERT_TRUE(st) << st.error().detail();
  EXPECT_EQ(st->size, 3u);
  // A new folder at the old path is not what the handle names.
  fs::create_directory(ws);
  EXPECT_EQ(root.stat("top.txt")->size, 3u);
  EXPECT_FALSE(fs::exists(ws / "top.txt"));
}

// --- happy paths -----------------------------------------------------------------------------

TEST_P(WorkspaceRootTest, NestedFoldersAndChineseNames) {
  ASSERT_FALSE(root.mkdir("AI-结果-20260101-120000-0123abcd"));
  ASSERT_FALSE(root.mkdir("AI-结果-20260101-120000-0123abcd/文档"));
  {
    auto out = root.createFile("AI-结果-20260101-120000-0123abcd/文档/文件清单.csv");
    ASSERT_TRUE(out) << out.error().detail();
    ASSERT_FALSE(out->write("\xEF\xBB\xBF文件名\n"));
    ASSERT_FALSE(out->sync());
    ASSERT_FALSE(out->close());
  }
  const fs::path onDisk = ws / u8("AI-结果-20260101-120000-0123abcd/文档/文件清单.csv");
  EXPECT_EQ(Sandbox::read(onDisk), "\xEF\xBB\xBF文件名\n");
  expectMode(onDisk, fs::perms::owner_read | fs::perms::owner_write);
  expectMode(ws / u8("AI-结果-20260101-120000-0123abcd/文档"), fs::perms::owner_all);

  auto in = root.openRead("AI-结果-20260101-120000-0123abcd/文档/文件清单.csv");
  ASSERT_TRUE(in);
  EXPECT_EQ(readAll(*in), "\xEF\xBB\xBF文件名\n");

  auto entries = root.list("AI-结果-20260101-120000-0123abcd");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "文档");
  EXPECT_EQ((*entries)[0].info.type, FileType::directory);
}

TEST_P(WorkspaceRootTest, StatAndListReportTypeSizeAndTimeWithoutFollowing) {
  auto top = root.stat("top.txt");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->type, FileType::regular);
  EXPECT_EQ(top->size, 3u);
  EXPECT_FALSE(top->hiddenOrSystem);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - top->modified), std::chrono::minutes(5));
  EXPECT_EQ(root.stat(".")->type, FileType::directory);
  EXPECT_EQ(root.stat("a")->type, FileType::directory);
  EXPECT_EQ(root.stat("missing").kind(), FileErrorKind::notFound);
  EXPECT_EQ(root.stat("missing/x").kind(), FileErrorKind::notFound);
  EXPECT_EQ(root.stat("top.txt/x").kind(), FileErrorKind::notDirectory);

  auto entries = root.list(".");
  ASSERT_TRUE(entries) << entries.error().detail();
  std::map<std::string, DirEntry> byName;
  for (const auto& e : *entries) byName[e.name] = e;
  EXPECT_EQ(byName.size(), entries->size());
  const std::vector<std::string> linkNames = {"link-to-outside", "abs-link", "link-to-secret",
                                              "link-inside",     "dir-link", "dangling"};
  std::set<std::string> expected = {"a", "top.txt"};
  if (links) expected.insert(linkNames.begin(), linkNames.end());
  std::set<std::string> names;
  for (const auto& [name, e] : byName) names.insert(name);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(byName["a"].info.type, FileType::directory);
  EXPECT_EQ(byName["top.txt"].info.type, FileType::regular);
  EXPECT_EQ(byName["top.txt"].info.size, 3u);
  EXPECT_EQ(byName["top.txt"].info.modified, top->modified);
  if (links) {
    for (const auto& link : linkNames) EXPECT_EQ(byName[link].info.type, FileType::symlink) << link;
  }
  // Asked for the types alone, the listing names the same entries with the same types.
  auto typed = root.list(".", std::numeric_limits<std::size_t>::max(), WorkspaceRoot::ListDetail::type);
  ASSERT_TRUE(typed) << typed.error().detail();
  ASSERT_EQ(typed->size(), entries->size());
  for (const auto& e : *typed) {
    EXPECT_EQ(e.info.type, byName[e.name].info.type) << e.name;
    EXPECT_EQ(e.info.hiddenOrSystem, byName[e.name].info.hiddenOrSystem) << e.name;
  }
  EXPECT_EQ(root.list(".", 1, WorkspaceRoot::ListDetail::type)->size(), 1u);

  // The open file reports the same as the name.
  auto f = root.openRead("top.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stat()->modified, top->modified);
  EXPECT_EQ(f->stat()->size, 3u);
}

TEST_P(WorkspaceRootTest, ListStopsAtTheLimit) {
  ASSERT_FALSE(root.mkdir("many"));
  for (int i = 0; i < 12; ++i) sandbox.write("ws/many/f" + std::to_string(i), "x");
  EXPECT_EQ(root.list("many")->size(), 12u);
  EXPECT_EQ(root.list("many", 5)->size(), 5u);
  EXPECT_EQ(root.list("many", 0)->size(), 0u);
  EXPECT_EQ(root.list("top.txt").kind(), FileErrorKind::notDirectory);
  EXPECT_EQ(root.list("missing").kind(), FileErrorKind::notFound);
}

TEST_P(WorkspaceRootTest, ALargeFileIsReadInBlocks) {
  std::string content(5 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
  sandbox.write("ws/a/big.bin", content);
  auto file = root.openRead("a/big.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->stat()->size, content.size());
  std::string back;
  std::vector<char> block(65536);
  std::size_t reads = 0;
  for (;;) {
    auto n = file->read(block);
    ASSERT_TRUE(n) << n.error().detail();
    if (*n == 0) break;
    back.append(block.data(), *n);
    ++reads;
  }
  EXPECT_GE(reads, content.size() / block.size());
  EXPECT_TRUE(back == content);
  ASSERT_FALSE(file->seek(content.size() - 3));
  EXPECT_EQ(readAll(*file), content.substr(content.size() - 3));
}

TEST_P(WorkspaceRootTest, CreateMkdirAndRemoveFollowTheirRules) {
  EXPECT_EQ(root.createFile("top.txt").kind(), FileErrorKind::exists);
  EXPECT_EQ(Sandbox::read(ws / "top.txt"), "top");
  EXPECT_EQ(root.createFile("missing/x").kind(), FileErrorKind::notFound);
  EXPECT_EQ(root.createFile("top.txt/x").kind(), FileErrorKind::notDirectory);
  EXPECT_EQ(root.mkdir("a").kind(), FileErrorKind::exists);
  EXPECT_FALSE(root.mkdir("a", true));
  EXPECT_EQ(root.mkdir("top.txt", true).kind(), FileErrorKind::exists);
  EXPECT_EQ(root.mkdir("x/y").kind(), FileErrorKind::notFound);  // parents are not made

  EXPECT_EQ(root.remove("a").kind(), FileErrorKind::notEmpty);
  EXPECT_EQ(root.remove("a").message(), "文件夹不为空");
  EXPECT_FALSE(root.remove("a/b/file.txt"));
  EXPECT_FALSE(root.remove("a/b"));
  EXPECT_FALSE(fs::exists(ws / "a/b"));
  EXPECT_EQ(root.remove("a/b").kind(), FileErrorKind::notFound);
  EXPECT_EQ(root.remove(".").kind(), FileErrorKind::invalidPath);
  EXPECT_EQ(root.openRead(".").kind(), FileErrorKind::invalidPath);
  EXPECT_EQ(root.openRead("a").kind(), FileErrorKind::notRegular);
}

TEST_P(WorkspaceRootTest, AFolderCanBeOpenedAsARootOfItsOwn) {
  auto sub = root.openFolder("a");
  ASSERT_TRUE(sub) << sub.error().detail();
  EXPECT_EQ(sub->path(), ws / "a");
  EXPECT_EQ(root.openFolder(".")->path(), ws);
  EXPECT_EQ(sub->stat("b/file.txt")->size, 4u);
  EXPECT_EQ(sub->stat("../top.txt").kind(), FileErrorKind::invalidPath);
  root.close();
  // The folder's own handle outlives the workspace's.
  auto f = sub->openRead("b/file.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(readAll(*f), "deep");
  EXPECT_EQ(root.openFolder("a").kind(), FileErrorKind::io);
}

#ifndef _WIN32
TEST_P(WorkspaceRootTest, BackslashIsAnOrdinaryCharacterOnLinux) {
  // On Linux "a\b" names one file in the workspace, not b inside a.
  auto f = root.createFile("a\\b");
  ASSERT_TRUE(f) << f.error().detail();
  ASSERT_FALSE(f->close());
  EXPECT_TRUE(fs::is_regular_file(ws / "a\\b"));
  EXPECT_FALSE(fs::exists(ws / "a/b/b"));
  EXPECT_EQ(root.stat("a\\b")->type, FileType::regular);
  EXPECT_EQ(root.stat("..\\x").kind(), FileErrorKind::notFound);  // a name, not a step up
}

// A name of the top level is looked at in one step, a path below it folder by folder: both give
// the same answers for the longest name a Linux file system allows (255 bytes, here 85 Chinese
// characters) and for one byte more.
TEST_P(WorkspaceRootTest, TopLevelNamesAndNamesInAFolderAreLookedAtAlike) {
  std::string longest;
  for (int i = 0; i < 85; ++i) longest += "长";
  ASSERT_EQ(longest.size(), 255u);
  sandbox.write("ws/" + longest, "12345");
  sandbox.write("ws/a/" + longest, "12345");
  const std::string tooLong = "x" + longest;
  const auto said = [](const FileResult<FileInfo>& r) { return r ? std::string("ok") : r.error().detail(); };
  for (const std::string& name : {longest, tooLong, std::string("missing")}) {
    SCOPED_TRACE(name.size());
    auto top = root.stat(name);
    auto inFolder = root.stat("a/" + name);
    ASSERT_EQ(top.ok(), inFolder.ok()) << said(top) << " / " << said(inFolder);
    if (top) {
      EXPECT_EQ(top->type, inFolder->type);
      EXPECT_EQ(top->size, inFolder->size);
    } else {
      EXPECT_EQ(top.kind(), inFolder.kind()) << said(top) << " / " << said(inFolder);
    }
  }
  EXPECT_EQ(root.stat(longest)->size, 5u);
  EXPECT_EQ(root.stat(longest)->type, FileType::regular);
  EXPECT_NE(root.stat(tooLong).kind(), FileErrorKind::none);
  EXPECT_EQ(root.stat("missing").kind(), FileErrorKind::notFound);
}

TEST_P(WorkspaceRootTest, APipeIsRefusedWithoutBlocking) {
  ASSERT_EQ(std::system(("mkfifo '" + (ws / "pipe").string() + "'").c_str()), 0);
  EXPECT_EQ(root.stat("pipe")->type, FileType::other);
  EXPECT_EQ(root.openRead("pipe").kind(), FileErrorKind::notRegular);
  ASSERT_FALSE(root.remove("pipe"));
}
#else
TEST_P(WorkspaceRootTest, WindowsSeparatorsAndSpecialCharactersAreRefused) {
  for (const char* rel : {"a\\b", "..\\x", "C:x", "top.txt:stream", "a?b", "a*", "a<b", "a|b", "a\"b"}) {
    EXPECT_EQ(root.stat(rel).kind(), FileErrorKind::invalidPath) << rel;
  }
}
#endif

// --- opening and closing ---------------------------------------------------------------------

TEST_P(WorkspaceRootTest, OpenNeedsAnExistingFolderAndCleansThePath) {
  auto missing = WorkspaceRoot::open(sandbox / "no-such-folder");
  EXPECT_EQ(missing.kind(), FileErrorKind::notFound);
  EXPECT_EQ(missing.error().message(), "文件不存在");
  EXPECT_FALSE(fs::exists(sandbox / "no-such-folder"));
  EXPECT_EQ(WorkspaceRoot::open(ws / "top.txt").kind(), FileErrorKind::notDirectory);
  EXPECT_EQ(WorkspaceRoot::open("").kind(), FileErrorKind::invalidPath);

  auto messy = WorkspaceRoot::open(ws / "a/./b/../../");
  ASSERT_TRUE(messy);
  EXPECT_EQ(messy->path(), ws);
  EXPECT_EQ(root.path(), ws);
}

TEST_P(WorkspaceRootTest, AClosedRootRefusesEverything) {
  WorkspaceRoot moved = std::move(root);
  EXPECT_FALSE(root.isOpen());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_TRUE(moved.isOpen());
  EXPECT_EQ(root.stat("top.txt").kind(), FileErrorKind::io);
  moved.close();
  moved.close();
  EXPECT_FALSE(moved.isOpen());
  EXPECT_EQ(moved.stat("top.txt").kind(), FileErrorKind::io);
  EXPECT_EQ(moved.list(".").kind(), FileErrorKind::io);
  EXPECT_EQ(moved.openRead("top.txt").kind(), FileErrorKind::io);
  EXPECT_EQ(moved.createFile("new").kind(), FileErrorKind::io);
  EXPECT_EQ(moved.mkdir("new").kind(), FileErrorKind::io);
  EXPECT_EQ(moved.remove("top.txt").kind(), FileErrorKind::io);
  EXPECT_EQ(moved.removeTree("a").kind(), FileErrorKind::io);
  EXPECT_EQ(moved.createFolder("new").kind(), FileErrorKind::io);
  EXPECT_EQ(moved.removeIfSame("top.txt", FileId{}).kind(), FileErrorKind::io);
  EXPECT_EQ(moved.id().kind(), FileErrorKind::io);
  EXPECT_TRUE(fs::exists(ws / "top.txt"));
}

TEST_P(WorkspaceRootTest, OperationsMayRunFromSeveralThreads) {
  for (int i = 0; i < 8; ++i) sandbox.write("ws/a/f" + std::to_string(i), std::string(100 + i, 'x'));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const std::string name = "a/f" + std::to_string((round + t) % 8);
        auto st = root.stat(name);
        auto f = root.openRead(name);
        if (!st || !f || st->size != f->stat()->size) ++failures;
        if (!root.list("a")) ++failures;
        const std::string mine = "a/t" + std::to_string(t);
        if (root.mkdir(mine) || root.removeTree(mine)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// --- path rules ------------------------------------------------------------------------------

TEST(WorkspacePathRules, SplitRelativeKeepsOrdinaryNamesAndRefusesTheRest) {
  using workspace_detail::splitRelative;
  EXPECT_EQ(*splitRelative("a/b/c.txt"), (std::vector<std::string>{"a", "b", "c.txt"}));
  EXPECT_EQ(*splitRelative("..."), (std::vector<std::string>{"..."}));
  EXPECT_EQ(*splitRelative(".hidden/..x"), (std::vector<std::string>{".hidden", "..x"}));
  EXPECT_TRUE(splitRelative(".")->empty());
  for (std::string_view bad : {"", "/", "/a", "a/", "a//b", "./a", "a/.", "../a", "a/../b", "a/.."}) {
    EXPECT_EQ(splitRelative(bad).kind(), FileErrorKind::invalidPath) << bad;
  }
  EXPECT_EQ(splitRelative(std::string_view("a\0b", 3)).kind(), FileErrorKind::invalidPath);
  EXPECT_EQ(splitRelative("..").error().message(), "路径无效");
}

}  // namespace
}  // namespace zelt
