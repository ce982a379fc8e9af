#include "system/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

fs::perms modeOf(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

// Owner-only modes exist on POSIX only: on Windows a new file or folder takes the access list of
// the folder it is made in (for the state directory, the user's profile), so there is no mode
// to check.
void expectMode(const fs::path& p, fs::perms mode) {
#ifndef _WIN32
  EXPECT_EQ(modeOf(p), mode) << p;
#else
  (void)p;
  (void)mode;
#endif
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

constexpr auto kOwnerRW = fs::perms::owner_read | fs::perms::owner_write;

class FilesTest : public test::SandboxTest {};

// --- errors --------------------------------------------------------------------------------

Result<int> passOn(const FileError& err) { return err; }
Error passOnError(const FileError& err) { return err; }

TEST_F(FilesTest, FileErrorsPassOnAsPlainErrorsWithTheirMessage) {
  const auto missing = readRegularFile(sandbox / "none.json", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.kind(), FileErrorKind::notFound);
  EXPECT_EQ(missing.error().message(), "文件不存在");
  EXPECT_NE(missing.error().detail().find("none.json"), std::string::npos) << missing.error().detail();
  EXPECT_NE(missing.error().systemCode(), 0);

  const Result<int> asResult = passOn(missing.error());
  ASSERT_FALSE(asResult);
  EXPECT_EQ(asResult.error().message(), "文件不存在");
  EXPECT_TRUE(passOnError(missing.error()).is("文件不存在"));
  EXPECT_FALSE(passOnError(FileError()));
}

// --- writeFileAtomic -------------------------------------------------------------------------

TEST_F(FilesTest, AtomicWriteCreatesPrivateFileAndReplacesOldContents) {
  const fs::path target = sandbox / "cloud.json";
  ASSERT_FALSE(writeFileAtomic(target, "{\"v\":1}"));
  EXPECT_EQ(Sandbox::read(target), "{\"v\":1}");
  expectMode(target, kOwnerRW);

  ASSERT_FALSE(writeFileAtomic(target, ""));
  EXPECT_EQ(Sandbox::read(target), "");
  ASSERT_FALSE(writeFileAtomic(target, std::string(100000, 'x')));
  EXPECT_EQ(Sandbox::read(target).size(), 100000u);
  // No temporary file is left next to it.
  EXPECT_EQ(namesIn(sandbox.path()), std::set<std::string>{"cloud.json"});
}

TEST_F(FilesTest, AtomicWriteReplacesALinkInsteadOfWritingThroughIt) {
  ZELT_SKIP_WITHOUT_SYMLINKS();
  const fs::path elsewhere = sandbox.write("elsewhere.json", "keep");
  const fs::path target = sandbox / "state.json";
  test::createSymlink(elsewhere, target);
  ASSERT_FALSE(writeFileAtomic(target, "new"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(Sandbox::read(target), "new");
  EXPECT_EQ(Sandbox::read(elsewhere), "keep");
}

TEST_F(FilesTest, FailedAtomicWriteKeepsTheOldStateAndRemovesItsTemporaryFile) {
  // A folder in the target's place makes the final rename fail after everything was written.
  fs::create_directory(sandbox / "busy");
  sandbox.write("busy/inside.txt", "inside");
  const FileError err = writeFileAtomic(sandbox / "busy", "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "不是普通文件");
  EXPECT_EQ(Sandbox::read(sandbox / "busy/inside.txt"), "inside");
  EXPECT_EQ(namesIn(sandbox.path()), std::set<std::string>{"busy"});

  const FileError noFolder = writeFileAtomic(sandbox / "missing/state.json", "data");
  ASSERT_TRUE(noFolder);
  EXPECT_EQ(noFolder.kind(), FileErrorKind::notFound);
  EXPECT_FALSE(fs::exists(sandbox / "missing"));

  EXPECT_EQ(writeFileAtomic(sandbox.path() / "..", "x").kind(), FileErrorKind::invalidPath);
}

TEST_F(FilesTest, ConcurrentAtomicWritersNeverLeaveAMixedFile) {
  const fs::path target = sandbox / "schedules.json";
  std::vector<std::string> contents;
  for (char c = 'a'; c < 'e'; ++c) contents.emplace_back(20000, c);
  std::vector<std::thread> writers;
  std::vector<int> failures(contents.size(), 0);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 25; ++round) {
        if (writeFileAtomic(target, contents[i])) ++failures[i];
      }
    });
  }
  for (auto& t : writers) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  const std::string final = Sandbox::read(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final), contents.end());
  EXPECT_EQ(namesIn(sandbox.path()), std::set<std::string>{"schedules.json"});
}

// --- createExclusive -------------------------------------------------------------------------

TEST_F(FilesTest, ExclusiveCreateWritesANewPrivateFileOnly) {
  const fs::path key = sandbox / "server.key";
  ASSERT_FALSE(createExclusive(key, "secret"));
  EXPECT_EQ(Sandbox::read(key), "secret");
  expectMode(key, kOwnerRW);

  const FileError again = createExclusive(key, "other");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.kind(), FileErrorKind::exists);
  EXPECT_EQ(again.message(), "文件已存在");
  EXPECT_EQ(Sandbox::read(key), "secret");
}

TEST_F(FilesTest, ExclusiveCreateRefusesADanglingLinkAndDoesNotCreateItsTarget) {
  EXPECT_EQ(createExclusive(sandbox / "no/such/dir.key", "x").kind(), FileErrorKind::notFound);
  ZELT_SKIP_WITHOUT_SYMLINKS();
  const fs::path link = sandbox / "server.crt";
  test::createSymlink(sandbox / "planted.crt", link);
  EXPECT_EQ(createExclusive(link, "cert").kind(), FileErrorKind::exists);
  EXPECT_FALSE(fs::exists(sandbox / "planted.crt"));
}

TEST_F(FilesTest, RenameNoReplaceNeverGoesOverAnything) {
  const fs::path from = sandbox.write("state.json", "damaged");
  sandbox.write("taken", "earlier");
  EXPECT_EQ(renameNoReplace(from, sandbox / "taken").kind(), FileErrorKind::exists);
  EXPECT_EQ(Sandbox::read(sandbox / "taken"), "earlier");
  EXPECT_EQ(Sandbox::read(from), "damaged");
  EXPECT_FALSE(renameNoReplace(from, sandbox / "aside"));
  EXPECT_EQ(Sandbox::read(sandbox / "aside"), "damaged");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(renameNoReplace(from, sandbox / "again").kind(), FileErrorKind::notFound);
  // A folder is renamed as it is.
  fs::create_directories(sandbox / "folder" / "inside");
  EXPECT_FALSE(renameNoReplace(sandbox / "folder", sandbox / "folder.aside"));
  EXPECT_TRUE(fs::is_directory(sandbox / "folder.aside" / "inside"));
  ZELT_SKIP_WITHOUT_SYMLINKS();
  // A link is renamed itself, also when it dangles, and a dangling link is never gone over.
  test::createSymlink(sandbox / "nowhere", sandbox / "link");
  EXPECT_EQ(renameNoReplace(sandbox / "aside", sandbox / "link").kind(), FileErrorKind::exists);
  EXPECT_FALSE(renameNoReplace(sandbox / "link", sandbox / "link.aside"));
  EXPECT_TRUE(fs::is_symlink(sandbox / "link.aside"));
  EXPECT_FALSE(fs::exists(sandbox / "nowhere"));
}

// --- folders ---------------------------------------------------------------------------------

TEST_F(FilesTest, CreateDirectoriesMakesMissingFoldersPrivateAndLeavesExistingOnesAlone) {
  fs::create_directory(sandbox / "shared");
  fs::permissions(sandbox / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  const auto sharedMode = modeOf(sandbox / "shared");
  ASSERT_FALSE(createDirectories(sandbox / "shared/状态/deep/"));
  EXPECT_TRUE(fs::is_directory(sandbox / "shared/状态/deep"));
  expectMode(sandbox / "shared/状态", fs::perms::owner_all);
  expectMode(sandbox / "shared/状态/deep", fs::perms::owner_all);
  EXPECT_EQ(modeOf(sandbox / "shared"), sharedMode);
  // Again: nothing to do.
  EXPECT_FALSE(createDirectories(sandbox / "shared/状态/deep"));
}

TEST_F(FilesTest, CreateDirectoriesStopsAtAFileInTheWay) {
  sandbox.write("file", "x");
  const FileError err = createDirectories(sandbox / "file/sub");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), FileErrorKind::notDirectory);
  EXPECT_EQ(createDirectories({}).kind(), FileErrorKind::invalidPath);
}

TEST_F(FilesTest, CreateDirectoriesGoesThroughALinkedParent) {
  // A linked home or profile folder above the state directory is normal.
  ZELT_SKIP_WITHOUT_SYMLINKS();
  fs::create_directory(sandbox / "real-home");
  test::createSymlink(sandbox / "real-home", sandbox / "home", true);
  ASSERT_FALSE(createDirectories(sandbox / "home/.config/zelt"));
  EXPECT_TRUE(fs::is_directory(sandbox / "real-home/.config/zelt"));
}

TEST_F(FilesTest, EnsurePrivateDirectoryCreatesOrTightensTheFolder) {
  ASSERT_FALSE(ensurePrivateDirectory(sandbox / "state"));
  EXPECT_TRUE(fs::is_directory(sandbox / "state"));
  expectMode(sandbox / "state", fs::perms::owner_all);

  fs::create_directory(sandbox / "open");
  fs::permissions(sandbox / "open", fs::perms::all);
  ASSERT_FALSE(ensurePrivateDirectory(sandbox / "open"));
  expectMode(sandbox / "open", fs::perms::owner_all);
}

TEST_F(FilesTest, EnsurePrivateDirectoryRefusesALinkAndAFile) {
  sandbox.write("plain", "x");
  EXPECT_EQ(ensurePrivateDirectory(sandbox / "plain").kind(), FileErrorKind::notDirectory);

  ZELT_SKIP_WITHOUT_SYMLINKS();
  fs::create_directory(sandbox / "target");
  fs::permissions(sandbox / "target", fs::perms::all);
  test::createSymlink(sandbox / "target", sandbox / "state", true);
  EXPECT_EQ(ensurePrivateDirectory(sandbox / "state").kind(), FileErrorKind::link);
  expectMode(sandbox / "target", fs::perms::all);  // not changed through the link
}

// --- readRegularFile -------------------------------------------------------------------------

TEST_F(FilesTest, ReadRegularFileAcceptsUpToTheLimit) {
  sandbox.write("empty.json", "");
  sandbox.write("exact.json", std::string(64, 'e'));
  sandbox.write("over.json", std::string(65, 'o'));

  auto empty = readRegularFile(sandbox / "empty.json", 64);
  ASSERT_TRUE(empty) << empty.error().detail();
  EXPECT_EQ(*empty, "");
  auto exact = readRegularFile(sandbox / "exact.json", 64);
  ASSERT_TRUE(exact) << exact.error().detail();
  EXPECT_EQ(*exact, std::string(64, 'e'));
  auto over = readRegularFile(sandbox / "over.json", 64);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.kind(), FileErrorKind::tooLarge);
  EXPECT_EQ(over.error().message(), "文件过大");
  auto zeroLimit = readRegularFile(sandbox / "exact.json", 0);
  EXPECT_EQ(zeroLimit.kind(), FileErrorKind::tooLarge);
}

TEST_F(FilesTest, ReadRegularFileRefusesWhatIsNotARegularFile) {
  sandbox.write("real.json", "{}");
  fs::create_directory(sandbox / "folder.json");
  struct Case {
    fs::path path;
    FileErrorKind kind;
  };
  std::vector<Case> cases = {
      {sandbox / "missing.json", FileErrorKind::notFound},
      {sandbox / "no-folder/missing.json", FileErrorKind::notFound},
      {sandbox / "folder.json", FileErrorKind::notRegular},
      {sandbox / "real.json/below", FileErrorKind::notDirectory},
  };
  if (test::canCreateSymlinks()) {
    test::createSymlink(sandbox / "real.json", sandbox / "link.json");
    test::createSymlink(sandbox / "gone.json", sandbox / "dangling.json");
    cases.push_back({sandbox / "link.json", FileErrorKind::link});
    cases.push_back({sandbox / "dangling.json", FileErrorKind::link});
  }
#ifndef _WIN32
  cases.push_back({"/dev/null", FileErrorKind::notRegular});
  ASSERT_EQ(std::system(("mkfifo '" + (sandbox / "pipe.json").string() + "'").c_str()), 0);
  // Opening a pipe with no writer would block; it must be refused at once.
  cases.push_back({sandbox / "pipe.json", FileErrorKind::notRegular});
#endif
  for (const auto& c : cases) {
    const auto got = readRegularFile(c.path, 1024);
    EXPECT_FALSE(got) << c.path;
    EXPECT_EQ(got.kind(), c.kind) << c.path << ": " << got.error().detail();
  }
}

// --- readPrivateFile -------------------------------------------------------------------------

TEST_F(FilesTest, ReadPrivateFileNarrowsAccessToTheOwnerBeforeReading) {
  const fs::perms modes[] = {kOwnerRW, fs::perms::all, kOwnerRW | fs::perms::group_read | fs::perms::others_read,
                             fs::perms::owner_read, fs::perms::owner_read | fs::perms::others_write};
  for (const fs::perms mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    const fs::path key = sandbox.write("server.key", "secret");
    fs::permissions(key, mode);
    const auto got = readPrivateFile(key, 64);
    ASSERT_TRUE(got) << got.error().detail();
    EXPECT_EQ(*got, "secret");
    expectMode(key, kOwnerRW);
  }
}

TEST_F(FilesTest, ReadPrivateFileRefusesWhatReadRegularFileRefuses) {
  sandbox.write("real.key", "secret");
  sandbox.write("over.key", std::string(65, 'o'));
  fs::create_directory(sandbox / "folder.key");
  struct Case {
    fs::path path;
    FileErrorKind kind;
  };
  std::vector<Case> cases = {
      {sandbox / "missing.key", FileErrorKind::notFound},
      {sandbox / "folder.key", FileErrorKind::notRegular},
      {sandbox / "over.key", FileErrorKind::tooLarge},
  };
  if (test::canCreateSymlinks()) {
    fs::permissions(sandbox / "real.key", fs::perms::all);
    test::createSymlink(sandbox / "real.key", sandbox / "link.key");
    cases.push_back({sandbox / "link.key", FileErrorKind::link});
  }
  for (const auto& c : cases) {
    const auto got = readPrivateFile(c.path, 64);
    EXPECT_FALSE(got) << c.path;
    EXPECT_EQ(got.kind(), c.kind) << c.path << ": " << got.error().detail();
  }
  if (test::canCreateSymlinks()) expectMode(sandbox / "real.key", fs::perms::all);  // not through the link
}

TEST_F(FilesTest, OpenReadRegularReadsInChunksAndReportsTheFile) {
  std::string content;
  for (int i = 0; i < 30000; ++i) content += std::to_string(i) + ",";
  sandbox.write("update.bin", content);
  auto file = openReadRegular(sandbox / "update.bin");
  ASSERT_TRUE(file) << file.error().detail();
  auto info = file->stat();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::regular);
  EXPECT_EQ(info->size, content.size());
  const auto age = std::chrono::system_clock::now() - info->modified;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));

  std::string back;
  char buffer[1000];
  for (;;) {
    auto n = file->read(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    back.append(buffer, *n);
  }
  EXPECT_EQ(back, content);

  ASSERT_FALSE(file->seek(10));
  auto tail = file->readUpTo(5);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, content.substr(10, 5));

  EXPECT_FALSE(file->close());
  EXPECT_FALSE(file->isOpen());
  EXPECT_FALSE(file->close());  // closing twice is harmless
  EXPECT_FALSE(file->read(buffer));
  EXPECT_TRUE(file->write("x"));
}

// --- openAppendRegular -----------------------------------------------------------------------

TEST_F(FilesTest, AppendCreatesAPrivateLogAndAddsToIt) {
  const fs::path log = sandbox / "runtime-crash.log";
  {
    auto file = openAppendRegular(log);
    ASSERT_TRUE(file) << file.error().detail();
    ASSERT_FALSE(file->write("first\n"));
  }
  {
    auto file = openAppendRegular(log);
    ASSERT_TRUE(file);
    ASSERT_FALSE(file->seek(0));  // appends still go to the end
    ASSERT_FALSE(file->write("second\n"));
    ASSERT_FALSE(file->close());
  }
  EXPECT_EQ(Sandbox::read(log), "first\nsecond\n");
  expectMode(log, kOwnerRW);
}

TEST_F(FilesTest, AppendRefusesLinksAndFolders) {
  fs::create_directory(sandbox / "folder.log");
  EXPECT_EQ(openAppendRegular(sandbox / "folder.log").kind(), FileErrorKind::notRegular);

  ZELT_SKIP_WITHOUT_SYMLINKS();
  const fs::path victim = sandbox.write("victim.txt", "keep");
  test::createSymlink(victim, sandbox / "runtime-crash.log");
  test::createSymlink(sandbox / "created-by-link", sandbox / "dangling.log");
  EXPECT_EQ(openAppendRegular(sandbox / "runtime-crash.log").kind(), FileErrorKind::link);
  EXPECT_EQ(openAppendRegular(sandbox / "dangling.log").kind(), FileErrorKind::link);
  EXPECT_EQ(Sandbox::read(victim), "keep");
  EXPECT_FALSE(fs::exists(sandbox / "created-by-link"));
}

// --- removeFile ------------------------------------------------------------------------------

TEST_F(FilesTest, RemoveFileRemovesOneFileOrLinkItself) {
  sandbox.write("gone.txt", "x");
  EXPECT_FALSE(removeFile(sandbox / "gone.txt"));
  EXPECT_FALSE(fs::exists(sandbox / "gone.txt"));
  EXPECT_EQ(removeFile(sandbox / "gone.txt").kind(), FileErrorKind::notFound);
  fs::create_directory(sandbox / "dir");
  EXPECT_TRUE(removeFile(sandbox / "dir"));
  EXPECT_TRUE(fs::is_directory(sandbox / "dir"));

  ZELT_SKIP_WITHOUT_SYMLINKS();
  const fs::path target = sandbox.write("target.txt", "keep");
  test::createSymlink(target, sandbox / "link.txt");
  EXPECT_FALSE(removeFile(sandbox / "link.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox / "link.txt")));
  EXPECT_EQ(Sandbox::read(target), "keep");
}

}  // namespace
}  // namespace zelt
