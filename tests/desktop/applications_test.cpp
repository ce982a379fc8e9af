// The application list over a tree of folders held in memory, with Windows paths: the built-ins,
// the walk of the four roots and its limits, the well-known programs, the order; and the
// localized names of desktop.ini files.
#include "desktop/applications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/json.h"

namespace zelt {
namespace {

using ::testing::ElementsAre;

const std::string kUserMenu = "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
const std::string kCommonMenu = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
const std::string kUserDesktop = "C:\\Users\\u\\Desktop";
const std::string kPublicDesktop = "C:\\Users\\Public\\Desktop";

SystemTime at(std::int64_t ns) { return SystemTime(std::chrono::nanoseconds(ns)); }

// Folders, files and variables in memory; every query is recorded.
class TreeFiles final : public ApplicationFiles {
public:
  TreeFiles() {
    variables = {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
                 {"ProgramData", "C:\\ProgramData"},
                 {"USERPROFILE", "C:\\Users\\u"},
                 {"PUBLIC", "C:\\Users\\Public"},
                 {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}};
  }

  // A shortcut file in the folder (the folder is created).
  void shortcut(const std::string& folder, const std::string& name, std::int64_t size = 1000,
                SystemTime modified = at(1'700'000'000'123'456'789)) {
    FolderEntry e;
    e.name = name;
    e.regular = true;
    e.size = size;
    e.modified = modified;
    add(folder, e);
  }
  void add(const std::string& folder, FolderEntry entry) {
    folders[folder].push_back(std::move(entry));
  }
  // A folder inside another (both created).
  std::string folder(const std::string& parent, const std::string& name) {
    FolderEntry e;
    e.name = name;
    e.directory = true;
    add(parent, e);
    const std::string path = parent + "\\" + name;
    folders[path];
    return path;
  }

  std::string environment(std::string_view name) override {
    const auto it = variables.find(std::string(name));
    return it == variables.end() ? "" : it->second;
  }
  std::optional<std::vector<FolderEntry>> entries(const std::string& folder) override {
    listed.push_back(folder);
    const auto it = folders.find(folder);
    if (it == folders.end()) return std::nullopt;
    return it->second;
  }
  bool regularFile(const std::string& path) override {
    probed.push_back(path);
    return files.contains(path);
  }
  std::map<std::string, std::string> localizedNames(const std::string& folder) override {
    const auto it = localized.find(folder);
    return it == localized.end() ? std::map<std::string, std::string>{} : it->second;
  }
  char separator() const override { return '\\'; }

  std::map<std::string, std::string> variables;
  std::map<std::string, std::vector<FolderEntry>> folders;
  std::set<std::string> files;
  std::map<std::string, std::map<std::string, std::string>> localized;
  std::vector<std::string> listed;
  std::vector<std::string> probed;
};

std::vector<std::string> namesOf(const std::vector<DesktopApplication>& list) {
  std::vector<std::string> names;
  for (const DesktopApplication& app : list) names.push_back(app.name);
  return names;
}

const DesktopApplication* byPath(const std::vector<DesktopApplication>& list, const std::string& path) {
  for (const DesktopApplication& app : list) {
    if (app.path == path) return &app;
  }
  return nullptr;
}

// The built-ins sorted by their lower-cased bytes: Latin letters before CJK, and CJK by the
// bytes of their UTF-8 form.
const std::vector<std::string> kBuiltinsSorted = {"Microsoft 应用安装程序", "Windows 设置", "控制面板", "文件资源管理器",
                                                  "服务器管理器",           "计算器",       "记事本",   "默认浏览器"};

TEST(ApplicationListTest, BuiltInsAloneWhenNoFolderExists) {
  TreeFiles files;
  files.variables.clear();
  const std::vector<DesktopApplication> list = listApplications(files);
  EXPECT_EQ(namesOf(list), kBuiltinsSorted);
  for (const DesktopApplication& app : list) {
    EXPECT_TRUE(app.path.starts_with("builtin:")) << app.path;
    EXPECT_EQ(app.size, 0);
    EXPECT_TRUE(app.id.empty());
  }
  ASSERT_NE(byPath(list, "builtin:installer"), nullptr);
  EXPECT_EQ(byPath(list, "builtin:installer")->name, "Microsoft 应用安装程序");
  // No variable, no folder walked and no relative path probed.
  EXPECT_TRUE(files.listed.empty());
  for (const std::string& p : files.probed) EXPECT_TRUE(p.starts_with("C:\\")) << p;
}

TEST(ApplicationListTest, ShortcutsOfTheFourRootsWithTheirFacts) {
  TreeFiles files;
  files.folders[kUserMenu];
  files.folders[kCommonMenu];
  files.folders[kUserDesktop];
  files.folders[kPublicDesktop];
  files.shortcut(kUserMenu, "Microsoft Edge.lnk", 1234, at(1'700'000'000'000'000'001));
  files.shortcut(kCommonMenu, "Microsoft Edge.lnk", 2345);
  const std::string tools = files.folder(kCommonMenu, "Tools");
  files.shortcut(files.folder(tools, "Deep"), "Zed.LNK");
  files.shortcut(kUserDesktop, "𠮷 😀.lnk");
  files.shortcut(kPublicDesktop, "Ｆｕｌｌ ｗｉｄｔｈ.lnk");
  // Left out: not a shortcut by name, a link, a folder named like a shortcut (walked into), a
  // file whose facts cannot be read, one that is not a regular file.
  files.shortcut(kUserMenu, "readme.txt");
  files.shortcut(kUserMenu, "lnk");
  FolderEntry link;
  link.name = "Linked.lnk";
  link.link = true;
  files.add(kUserMenu, link);
  FolderEntry linkedFolder;
  linkedFolder.name = "Elsewhere";
  linkedFolder.link = true;
  linkedFolder.directory = true;
  files.add(kUserMenu, linkedFolder);
  files.shortcut(kUserMenu + "\\Elsewhere", "Never.lnk");
  files.shortcut(files.folder(kUserMenu, "Folder.lnk"), "Inner.lnk");
  FolderEntry unreadable;
  unreadable.name = "Vanished.lnk";
  unreadable.regular = true;
  unreadable.factsRead = false;
  files.add(kUserMenu, unreadable);
  FolderEntry device;
  device.name = "Device.lnk";
  files.add(kUserMenu, device);

  const std::vector<DesktopApplication> list = listApplications(files);
  std::vector<std::string> expected = {"Inner", "Microsoft Edge", "Microsoft Edge"};
  expected.insert(expected.end(), kBuiltinsSorted.begin(), kBuiltinsSorted.begin() + 2);
  expected.insert(expected.end(), {"Zed"});
  expected.insert(expected.end(), kBuiltinsSorted.begin() + 2, kBuiltinsSorted.end());
  expected.insert(expected.end(), {"Ｆｕｌｌ ｗｉｄｔｈ", "𠮷 😀"});
  EXPECT_EQ(namesOf(list), expected);

  // The user's menu comes first among equal names; path, size and time are the file's.
  EXPECT_EQ(list[1].path, kUserMenu + "\\Microsoft Edge.lnk");
  EXPECT_EQ(list[1].size, 1234);
  EXPECT_EQ(list[1].modified, at(1'700'000'000'000'000'001));
  EXPECT_EQ(list[2].path, kCommonMenu + "\\Microsoft Edge.lnk");
  EXPECT_EQ(list[2].size, 2345);
  ASSERT_NE(byPath(list, kCommonMenu + "\\Tools\\Deep\\Zed.LNK"), nullptr);
  ASSERT_NE(byPath(list, kUserMenu + "\\Folder.lnk\\Inner.lnk"), nullptr);
  // The link to a folder was never walked into.
  EXPECT_EQ(std::count(files.listed.begin(), files.listed.end(), kUserMenu + "\\Elsewhere"), 0);

  // Only id and name are written, and non-BMP names come out exactly.
  const Json json = toJson(list.back());
  EXPECT_EQ(json.dump(), R"({"id":"","name":"𠮷 😀"})");
}

TEST(ApplicationListTest, TheWalkGoesInLexicalOrderWhateverTheFolderSays) {
  TreeFiles files;
  files.folders[kUserMenu];
  for (const char* name : {"b.lnk", "B.lnk", "a.lnk", "É.lnk", "e.lnk"}) files.shortcut(kUserMenu, name);
  files.variables.erase("ProgramData");
  const std::vector<DesktopApplication> list = listApplications(files);
  // Sorted by lower-cased bytes; equal names keep the walk's (byte) order: "B" before "b".
  std::vector<std::string> paths;
  for (const DesktopApplication& app : list) {
    if (!app.path.starts_with("builtin:")) paths.push_back(app.path.substr(kUserMenu.size() + 1));
  }
  EXPECT_THAT(paths, ElementsAre("a.lnk", "B.lnk", "b.lnk", "e.lnk", "É.lnk"));
}

TEST(ApplicationListTest, LocalizedNamesReplaceFileNames) {
  TreeFiles files;
  files.folders[kCommonMenu];
  const std::string accessories = files.folder(kCommonMenu, "Accessories");
  files.shortcut(accessories, "Paint.lnk", 77);
  files.shortcut(accessories, "Notepad.lnk");
  files.localized[accessories] = {{"paint.lnk", "画图"}};
  const std::vector<DesktopApplication> list = listApplications(files);
  const DesktopApplication* paint = byPath(list, accessories + "\\Paint.lnk");
  ASSERT_NE(paint, nullptr);
  EXPECT_EQ(paint->name, "画图");
  EXPECT_EQ(paint->size, 77);
  ASSERT_NE(byPath(list, accessories + "\\Notepad.lnk"), nullptr);
  EXPECT_EQ(byPath(list, accessories + "\\Notepad.lnk")->name, "Notepad");
}

TEST(ApplicationListTest, WellKnownProgramsAtTheirFirstExistingPathUnlessAShortcutHasTheirName) {
  TreeFiles files;
  files.folders[kUserDesktop];
  files.shortcut(kUserDesktop, "微信.lnk");
  files.shortcut(kUserDesktop, "腾讯qq.lnk");  // hides "腾讯QQ": names compare in lower case
  files.files = {
      "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Program Files\\Tencent\\Weixin\\Weixin.exe",
      "C:\\Program Files\\Tencent\\QQNT\\QQ.exe",
      "C:\\Users\\u\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe",
      "C:\\Program Files\\Microsoft VS Code\\Code.exe",
      "C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe",
  };
  const std::vector<DesktopApplication> list = listApplications(files);
  const auto exe = [&](const std::string& name) -> std::string {
    std::string found;
    for (const DesktopApplication& app : list) {
      if (app.name == name && app.path.starts_with("exe:")) found = app.path;
    }
    return found;
  };
  EXPECT_EQ(exe("谷歌浏览器"), "exe:C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(exe("火狐浏览器"), "exe:C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe");
  EXPECT_EQ(exe("Visual Studio Code"), "exe:C:\\Users\\u\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe");
  EXPECT_EQ(exe("Microsoft Edge"), "");
  EXPECT_EQ(exe("微信"), "");
  EXPECT_EQ(exe("腾讯QQ"), "");
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& a) { return a.name == "微信"; }), 1);
  ASSERT_NE(byPath(list, kUserDesktop + "\\微信.lnk"), nullptr);

  // Without LOCALAPPDATA its candidates are not tried at all (they would be relative paths).
  TreeFiles bare;
  bare.variables.erase("LOCALAPPDATA");
  bare.files = {"Programs\\Microsoft VS Code\\Code.exe"};
  const std::vector<DesktopApplication> none = listApplications(bare);
  EXPECT_EQ(namesOf(none), kBuiltinsSorted);
  for (const std::string& p : bare.probed) EXPECT_TRUE(p.starts_with("C:\\")) << p;
}

TEST(ApplicationListTest, TheWalkStopsAfter5000EntriesAcrossRoots) {
  // The user's menu: the root, 4995 other files and 10 shortcuts after them. The counter passes
  // 5000 at the fifth shortcut; the other roots are not walked; well-known programs still come.
  TreeFiles files;
  auto& entries = files.folders[kUserMenu];
  for (int i = 0; i < 4995; ++i) {
    FolderEntry e;
    char name[16];
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    e.name = name;
    e.regular = true;
    entries.push_back(e);
  }
  for (int i = 0; i < 10; ++i) files.shortcut(kUserMenu, "z" + std::to_string(i) + ".lnk");
  files.folders[kPublicDesktop];
  files.shortcut(kPublicDesktop, "late.lnk");
  files.files = {"C:\\Program Files\\Mozilla Firefox\\firefox.exe"};
  const std::vector<DesktopApplication> list = listApplications(files);
  std::vector<std::string> expected = {"z0", "z1", "z2", "z3", "火狐浏览器"};
  std::vector<std::string> names = namesOf(list);
  std::erase_if(names, [](const std::string& n) {
    return std::find(kBuiltinsSorted.begin(), kBuiltinsSorted.end(), n) != kBuiltinsSorted.end();
  });
  EXPECT_EQ(names, expected);
  EXPECT_EQ(files.listed, std::vector<std::string>{kUserMenu});
}

TEST(ApplicationListTest, TheWalkStopsAt500EntriesInTheList) {
  TreeFiles files;
  files.folders[kUserMenu];
  files.folders[kCommonMenu];
  for (int i = 0; i < 300; ++i) files.shortcut(kUserMenu, "u" + std::to_string(1000 + i) + ".lnk");
  for (int i = 0; i < 300; ++i) files.shortcut(kCommonMenu, "c" + std::to_string(1000 + i) + ".lnk");
  files.files = {"C:\\Program Files\\Mozilla Firefox\\firefox.exe"};
  const std::vector<DesktopApplication> list = listApplications(files);
  // 8 built-ins, 300 + 192 shortcuts, then the well-known program beyond the walk's limit.
  EXPECT_EQ(list.size(), 501u);
  std::size_t user = 0;
  std::size_t common = 0;
  std::string lastCommon;
  for (const DesktopApplication& app : list) {
    if (app.path.starts_with(kUserMenu)) ++user;
    if (app.path.starts_with(kCommonMenu)) {
      ++common;
      lastCommon = std::max(lastCommon, app.name);
    }
  }
  EXPECT_EQ(user, 300u);
  EXPECT_EQ(common, 192u);
  EXPECT_EQ(lastCommon, "c1191");
  const std::vector<std::string> names = namesOf(list);
  EXPECT_NE(std::find(names.begin(), names.end(), "火狐浏览器"), names.end());
}

TEST(LocalizedFileNamesTest, ReadsTheSectionInEitherEncoding) {
  const std::string utf8 =
      "\xEF\xBB\xBF[.ShellClassInfo]\r\nLocalizedResourceName=@%SystemRoot%\\system32\\shell32.dll,-21787\r\n"
      "; a comment\r\n"
      "[LocalizedFileNames]\r\n"
      "Paint.lnk=@%SystemRoot%\\system32\\mspaint.exe,-59414\r\n"
      "  Notepad.LNK  =  记事本  \r\n"
      "notepad.lnk=second\r\n"
      "Empty.lnk=\r\n"
      "=no key\r\n"
      "no equals sign\r\n"
      "Bad\xFF.lnk=x\r\n"
      "[Other]\r\n"
      "Other.lnk=not this section\r\n"
      "[ localizedfilenames ]\n"
      "Tail.lnk=末尾\n";
  const std::map<std::string, std::string> expected = {
      {"paint.lnk", "@%SystemRoot%\\system32\\mspaint.exe,-59414"},
      {"notepad.lnk", "记事本"},
      {"tail.lnk", "末尾"},
  };
  EXPECT_EQ(parseLocalizedFileNames(utf8), expected);

  // Windows writes the file as UTF-16LE with its byte-order mark.
  std::u16string units = u"[LocalizedFileNames]\r\nPaint.lnk=画图\r\n𠮷.lnk=吉\r\n";
  std::string utf16 = "\xFF\xFE";
  for (char16_t u : units) {
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>(u >> 8));
  }
  EXPECT_EQ(parseLocalizedFileNames(utf16), (std::map<std::string, std::string>{{"paint.lnk", "画图"}, {"𠮷.lnk", "吉"}}));

  for (std::string_view nothing : {std::string_view(""), std::string_view("\xFF\xFE"), std::string_view("[LocalizedFileNames")}) {
    EXPECT_TRUE(parseLocalizedFileNames(nothing).empty());
  }
}

}  // namespace
}  // namespace zelt
