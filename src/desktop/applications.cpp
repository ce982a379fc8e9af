#include "desktop/applications.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/text.h"

namespace zelt {

const BuiltinApplication kBuiltinApplications[8] = {
    {"默认浏览器", "builtin:browser"},
    {"文件资源管理器", "builtin:explorer"},
    {"记事本", "builtin:notepad"},
    {"计算器", "builtin:calculator"},
    {"Windows 设置", "builtin:settings"},
    {"服务器管理器", "builtin:servermanager"},
    {"控制面板", "builtin:control"},
    {"Microsoft 应用安装程序", "builtin:installer"},
};

namespace {

constexpr std::size_t kMaxVisited = 5000;
constexpr std::size_t kMaxListed = 500;

// A candidate path of a well-known program: a fixed Windows path, or a path under a folder
// named by an environment variable (joined with this system's separator).
struct Candidate {
  std::string_view variable;  // empty for a fixed path
  std::string_view path;      // the fixed path, or the parts under the variable's folder, "\"-separated
};

struct WellKnown {
  std::string_view name;
  std::array<Candidate, 4> candidates;  // unused slots have an empty path
};

constexpr WellKnown kWellKnown[] = {
    {"谷歌浏览器",
     {{{"", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
       {"", "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"},
       {"LOCALAPPDATA", "Google\\Chrome\\Application\\chrome.exe"}}}},
    {"Microsoft Edge",
     {{{"", "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"},
       {"", "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"}}}},
    {"火狐浏览器",
     {{{"", "C:\\Program Files\\Mozilla Firefox\\firefox.exe"},
       {"", "C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe"}}}},
    {"微信",
     {{{"", "C:\\Program Files\\Tencent\\Weixin\\Weixin.exe"},
       {"", "C:\\Program Files (x86)\\Tencent\\Weixin\\Weixin.exe"},
       {"", "C:\\Program Files\\Tencent\\WeChat\\WeChat.exe"},
       {"", "C:\\Program Files (x86)\\Tencent\\WeChat\\WeChat.exe"}}}},
    {"腾讯QQ",
     {{{"", "C:\\Program Files\\Tencent\\QQNT\\QQ.exe"}, {"", "C:\\Program Files (x86)\\Tencent\\QQ\\Bin\\QQ.exe"}}}},
    {"Visual Studio Code",
     {{{"LOCALAPPDATA", "Programs\\Microsoft VS Code\\Code.exe"},
       {"", "C:\\Program Files\\Microsoft VS Code\\Code.exe"}}}},
};

// The folder joined with the "\"-separated parts, using the system's separator.
std::string joinParts(std::string folder, std::string_view parts, char separator) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  folder.push_back(separator);
  for (char c : parts) folder.push_back(c == '\\' ? separator : c);
  return folder;
}

std::string joinPath(const std::string& folder, std::string_view name, char separator) {
  std::string path = folder;
  if (path.empty() || path.back() != separator) path.push_back(separator);
  path.append(name);
  return path;
}

bool hasShortcutExtension(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view ext = name.substr(name.size() - 4);
  return ext[0] == '.' && (ext[1] | 0x20) == 'l' && (ext[2] | 0x20) == 'n' && (ext[3] | 0x20) == 'k';
}

class Walk {
public:
  Walk(ApplicationFiles& files, std::vector<DesktopApplication>& list, std::set<std::string>& names)
      : files_(files), list_(list), names_(names) {}

  // Walks one root; false once the limits stop every remaining walk.
  bool root(const std::string& folder) {
    if (!visit()) return false;
    return walkFolder(folder);
  }

private:
  // Counts one visited entry; false once the count passes the limit or the list is full.
  bool visit() {
    if (stopped_) return false;
    ++visited_;
    if (visited_ > kMaxVisited || list_.size() >= kMaxListed) stopped_ = true;
    return !stopped_;
  }

  bool walkFolder(const std::string& folder) {
    std::optional<std::vector<FolderEntry>> entries = files_.entries(folder);
    if (!entries) return true;  // an error of the walk for this folder: skipped
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    std::optional<std::map<std::string, std::string>> localized;
    for (const FolderEntry& entry : *entries) {
      if (!visit()) return false;
      const std::string path = joinPath(folder, entry.name, files_.separator());
      if (entry.link) continue;
      if (entry.directory) {
        if (!walkFolder(path)) return false;
        continue;
      }
      if (!hasShortcutExtension(entry.name) || !entry.factsRead || !entry.regular) continue;
      if (!localized) localized = files_.localizedNames(folder);
      DesktopApplication app;
      const auto shown = localized->find(foldedCase(entry.name));
      app.name = shown != localized->end() ? shown->second : entry.name.substr(0, entry.name.size() - 4);
      app.path = path;
      app.size = entry.size;
      app.modified = entry.modified;
      names_.insert(foldedCase(app.name));
      list_.push_back(std::move(app));
    }
    return true;
  }

  ApplicationFiles& files_;
  std::vector<DesktopApplication>& list_;
  std::set<std::string>& names_;
  std::size_t visited_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::vector<DesktopApplication> listApplications(ApplicationFiles& files) {
  std::vector<DesktopApplication> list;
  std::set<std::string> names;
  for (const BuiltinApplication& builtin : kBuiltinApplications) {
    DesktopApplication app;
    app.name = builtin.name;
    app.path = builtin.path;
    list.push_back(std::move(app));
    names.insert(foldedCase(builtin.name));
  }

  const char sep = files.separator();
  struct Root {
    std::string_view variable;
    std::string_view parts;
  };
  constexpr Root kRoots[] = {
      {"APPDATA", "Microsoft\\Windows\\Start Menu\\Programs"},
      {"ProgramData", "Microsoft\\Windows\\Start Menu\\Programs"},
      {"USERPROFILE", "Desktop"},
      {"PUBLIC", "Desktop"},
  };
  Walk walk(files, list, names);
  for (const Root& root : kRoots) {
    const std::string base = files.environment(root.variable);
    if (base.empty()) continue;
    if (!walk.root(joinParts(base, root.parts, sep))) break;
  }

  for (const WellKnown& known : kWellKnown) {
    if (names.contains(foldedCase(known.name))) continue;
    for (const Candidate& candidate : known.candidates) {
      if (candidate.path.empty()) break;
      std::string path;
      if (candidate.variable.empty()) {
        path = candidate.path;
      } else {
        // Without the variable the path would be relative, found in whatever folder is current.
        const std::string base = files.environment(candidate.variable);
        if (base.empty()) continue;
        path = joinParts(base, candidate.path, sep);
      }
      if (!files.regularFile(path)) continue;
      DesktopApplication app;
      app.name = known.name;
      app.path = "exe:" + path;
      names.insert(foldedCase(app.name));
      list.push_back(std::move(app));
      break;
    }
  }

  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(foldedCase(list[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DesktopApplication> sorted;
  sorted.reserve(list.size());
  for (const auto& key : keys) sorted.push_back(std::move(list[key.second]));
  return sorted;
}

namespace {

// The text of a desktop.ini file as UTF-8: UTF-16LE after its byte-order mark (unpaired
// surrogates become U+FFFD), or the bytes after a UTF-8 mark, or the bytes as they are.
std::string iniText(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return fromUtf16(units);
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return std::string(bytes);
}

}  // namespace

std::map<std::string, std::string> parseLocalizedFileNames(std::string_view bytes) {
  const std::string text = iniText(bytes);
  std::map<std::string, std::string> names;
  bool inSection = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view raw = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A line in another code page (not UTF-8) cannot be read exactly: ignored.
    if (!validUtf8(raw)) continue;
    const std::string line = trimSpace(raw);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      inSection = line.back() == ']' && foldedCase(trimSpace(std::string_view(line).substr(1, line.size() - 2))) ==
                                             "localizedfilenames";
      continue;
    }
    if (!inSection) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = foldedCase(trimSpace(std::string_view(line).substr(0, eq)));
    std::string value = trimSpace(std::string_view(line).substr(eq + 1));
    if (key.empty() || value.empty()) continue;
    names.emplace(std::move(key), std::move(value));  // the first of equal keys counts, as for Windows
  }
  return names;
}

}  // namespace zelt
