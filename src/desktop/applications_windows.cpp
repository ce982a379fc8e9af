// The application list's file facts on Windows. Folders are read with FindFirstFileExW, which
// reports every reparse point (symbolic links, junctions, cloud placeholders) as such, so that
// none is walked into or listed, and names exactly as stored: a name that is not valid UTF-16 has
// no UTF-8 form a request could name it by, and is left out. A shortcut's size and time come
// from the same call the launch helper checks them with.
#include "system/wide_windows.h"

#include <shlwapi.h>

#include <array>

#include "core/text.h"
#include "desktop/applications.h"
#include "desktop/file_facts_windows.h"
#include "system/files.h"
#include "system/paths.h"

namespace zelt {
namespace {

constexpr std::size_t kIniLimit = 64 * 1024;
constexpr UINT kIndirectBuffer = 1024;  // wide characters, the terminator included

// UTF-16 to UTF-8, none when a surrogate is unpaired.
std::optional<std::string> strictUtf8(std::wstring_view wide) {
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const wchar_t unit = wide[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return win::narrow(wide);
}

bool endsWithShortcutExtension(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view ext = name.substr(name.size() - 4);
  return ext[0] == '.' && (ext[1] | 0x20) == 'l' && (ext[2] | 0x20) == 'n' && (ext[3] | 0x20) == 'k';
}

std::string childPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '\\') path.push_back('\\');
  path.append(name);
  return path;
}

class FindHandle {
public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  HANDLE get() const { return h_; }

private:
  HANDLE h_;
};

class WindowsApplicationFiles final : public ApplicationFiles {
public:
  std::string environment(std::string_view name) override { return getEnv(name).value_or(""); }

  std::optional<std::vector<FolderEntry>> entries(const std::string& folder) override {
    const std::optional<std::wstring> wide = win::widen(folder);
    if (!wide || wide->empty()) return std::nullopt;
    std::wstring pattern = *wide;
    if (pattern.back() != L'\\') pattern.push_back(L'\\');
    pattern.push_back(L'*');
    WIN32_FIND_DATAW data{};
    FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH));
    if (find.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<FolderEntry> list;
    do {
      const std::wstring_view wideName = data.cFileName;
      if (wideName == L"." || wideName == L"..") continue;
      std::optional<std::string> name = strictUtf8(wideName);
      if (!name || name->empty()) continue;
      FolderEntry entry;
      entry.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      entry.link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (endsWithShortcutExtension(*name)) {
        // Read as the launch helper reads them, so that an unchanged shortcut compares equal.
        const std::optional<WindowsFileFacts> facts = windowsFileFacts(childPath(folder, *name));
        entry.factsRead = facts.has_value();
        if (facts) {
          entry.regular = facts->regular;
          entry.size = facts->size;
          entry.modified = facts->modified;
        }
      } else {
        entry.regular = (data.dwFileAttributes &
                         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
      }
      entry.name = std::move(*name);
      list.push_back(std::move(entry));
    } while (FindNextFileW(find.get(), &data));
    // Any end but the last entry is a folder that could not be read to its end.
    if (GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
    return list;
  }

  bool regularFile(const std::string& path) override {
    const std::optional<std::wstring> wide = win::widen(path);
    if (!wide || wide->empty()) return false;
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  }

  std::map<std::string, std::string> localizedNames(const std::string& folder) override {
    FileResult<std::string> bytes = readRegularFile(pathFromUtf8(childPath(folder, "desktop.ini")), kIniLimit);
    if (!bytes) return {};
    std::map<std::string, std::string> names = parseLocalizedFileNames(*bytes);
    for (auto it = names.begin(); it != names.end();) {
      if (!it->second.starts_with('@')) {
        ++it;
        continue;
      }
      // An indirect string ("@module,-id"): the text of a module's resource.
      std::optional<std::string> resolved = indirectString(it->second);
      if (resolved) {
        it->second = std::move(*resolved);
        ++it;
      } else {
        it = names.erase(it);
      }
    }
    return names;
  }

  char separator() const override { return '\\'; }

private:
  static std::optional<std::string> indirectString(const std::string& value) {
    const std::optional<std::wstring> source = win::widen(value);
    if (!source) return std::nullopt;
    std::array<wchar_t, kIndirectBuffer> buffer{};
    if (FAILED(SHLoadIndirectString(source->c_str(), buffer.data(), kIndirectBuffer, nullptr))) return std::nullopt;
    buffer.back() = L'\0';
    std::optional<std::string> text = strictUtf8(std::wstring_view(buffer.data()));
    if (!text) return std::nullopt;
    std::string trimmed = trimSpace(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
};

}  // namespace

std::unique_ptr<ApplicationFiles> systemApplicationFiles() { return std::make_unique<WindowsApplicationFiles>(); }

}  // namespace zelt
