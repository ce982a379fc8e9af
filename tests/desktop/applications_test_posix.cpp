// The application list over a real folder tree of this system: what lstat says about links,
// pipes and odd names, the exact size and time of each shortcut, and desktop.ini files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "desktop/applications.h"
#include "support/sandbox.h"

namespace zelt {
namespace {

using ::testing::ElementsAre;

// This system's files with the four variables pointing into the sandbox.
class SandboxFiles final : public ApplicationFiles {
public:
  explicit SandboxFiles(const std::filesystem::path& root) : root_(pathToUtf8(root)) {}
  std::string environment(std::string_view name) override {
    if (name == "APPDATA") return root_ + "/roaming";
    if (name == "ProgramData") return root_ + "/programdata";
    if (name == "USERPROFILE") return root_ + "/user";
    if (name == "PUBLIC") return root_ + "/public";
    return "";
  }
  std::optional<std::vector<FolderEntry>> entries(const std::string& folder) override { return system_->entries(folder); }
  bool regularFile(const std::string& path) override { return system_->regularFile(path); }
  std::map<std::string, std::string> localizedNames(const std::string& folder) override {
    return system_->localizedNames(folder);
  }
  char separator() const override { return system_->separator(); }

private:
  std::string root_;
  std::unique_ptr<ApplicationFiles> system_ = systemApplicationFiles();
};

class ApplicationFilesTest : public test::SandboxTest {
protected:
  std::filesystem::path menu() const { return sandbox / "roaming/Microsoft/Windows/Start Menu/Programs"; }

  std::vector<DesktopApplication> shortcuts() {
    SandboxFiles files(sandbox.path());
    std::vector<DesktopApplication> list = listApplications(files);
    std::erase_if(list, [](const DesktopApplication& app) { return app.path.starts_with("builtin:"); });
    return list;
  }
};

std::vector<std::string> namesOf(const std::vector<DesktopApplication>& list) {
  std::vector<std::string> names;
  for (const DesktopApplication& app : list) names.push_back(app.name);
  return names;
}

TEST_F(ApplicationFilesTest, LinksPipesAndUnreadableNamesAreLeftOut) {
  const std::filesystem::path target = sandbox.write("outside/Target.lnk", "shortcut");
  sandbox.write("outside/Hidden.lnk", "shortcut");
  sandbox.write("roaming/Microsoft/Windows/Start Menu/Programs/Real.lnk", "x");
  sandbox.write("roaming/Microsoft/Windows/Start Menu/Programs/Folder.lnk/Inner.lnk", "x");
  std::filesystem::create_symlink(target, menu() / "Link.lnk");
  std::filesystem::create_directory_symlink(sandbox / "outside", menu() / "Linked folder");
  ASSERT_EQ(::mkfifo((menu() / "Pipe.lnk").c_str(), 0600), 0);
  // A name that is not UTF-8 could not be asked for exactly.
  sandbox.write("public/Desktop/Bad\xFF.lnk", "x");
  sandbox.write("public/Desktop/Good.lnk", "x");

  const std::vector<DesktopApplication> list = shortcuts();
  EXPECT_THAT(namesOf(list), ElementsAre("Good", "Inner", "Real"));
  EXPECT_EQ(list[1].path, pathToUtf8(menu() / "Folder.lnk" / "Inner.lnk"));
}

TEST_F(ApplicationFilesTest, SizeAndTimeAreTheFilesOwnToTheNanosecond) {
  const std::filesystem::path file = sandbox.write("user/Desktop/微信.lnk", std::string(4321, 'x'));
  const timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const std::vector<DesktopApplication> list = shortcuts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "微信");
  EXPECT_EQ(list[0].path, pathToUtf8(file));
  EXPECT_EQ(list[0].size, 4321);
  EXPECT_EQ(list[0].modified, SystemTime(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(987'654'321)));
}

TEST_F(ApplicationFilesTest, DesktopIniNamesWithoutIndirectStrings) {
  sandbox.write("programdata/Microsoft/Windows/Start Menu/Programs/Accessories/Paint.lnk", "x");
  sandbox.write("programdata/Microsoft/Windows/Start Menu/Programs/Accessories/Notepad.lnk", "x");
  sandbox.write("programdata/Microsoft/Windows/Start Menu/Programs/Accessories/desktop.ini",
                "[LocalizedFileNames]\r\nPaint.lnk=画图\r\nNotepad.lnk=@%SystemRoot%\\system32\\notepad.exe,-469\r\n");
  // An indirect string names a resource of a Windows module: here the file name stays.
  EXPECT_THAT(namesOf(shortcuts()), ElementsAre("Notepad", "画图"));
}

TEST_F(ApplicationFilesTest, RegularFilesFollowLinks) {
  std::unique_ptr<ApplicationFiles> files = systemApplicationFiles();
  const std::filesystem::path file = sandbox.write("app.exe", "MZ");
  std::filesystem::create_symlink(file, sandbox / "link.exe");
  EXPECT_TRUE(files->regularFile(pathToUtf8(file)));
  EXPECT_TRUE(files->regularFile(pathToUtf8(sandbox / "link.exe")));
  EXPECT_FALSE(files->regularFile(pathToUtf8(sandbox.path())));
  EXPECT_FALSE(files->regularFile(pathToUtf8(sandbox / "missing.exe")));
  EXPECT_FALSE(files->entries(pathToUtf8(sandbox / "missing")).has_value());
  EXPECT_EQ(files->separator(), '/');
}

}  // namespace
}  // namespace zelt
