// The user's folders on Windows, from the shell's known folders, and the environment as UTF-8.
#include "system/wide_windows.h"
#include <objbase.h>
#include <shlobj.h>

#include "system/paths.h"

namespace zelt {
namespace {

using win::narrow;
using win::widen;

// The known-folder ids, spelled out here so that no GUID library is needed at link time.
constexpr GUID kProfile = {0x5e6c858f, 0x0e22, 0x4760, {0x9a, 0xfe, 0xea, 0x33, 0x17, 0xb6, 0x71, 0x73}};
constexpr GUID kRoamingAppData = {0x3eb685db, 0x65f9, 0x4cf6, {0xa0, 0x3a, 0xe3, 0xef, 0x65, 0x72, 0x9f, 0x3d}};
constexpr GUID kLocalAppData = {0xf1b32785, 0x6fba, 0x4fcf, {0x9d, 0x55, 0x7b, 0x8e, 0x7f, 0x15, 0x70, 0x91}};

std::optional<std::wstring> environmentValue(const std::wstring& name) {
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size == 0) {
    // Zero is also the length of a variable set to the empty text.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  // The value may change between the two calls: retry while it grows.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::wstring value(size, L'\0');
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), size);
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < size) {
      value.resize(n);
      return value;
    }
    size = n;
  }
  return std::nullopt;
}

// A known folder, else the environment variable that names it, else the failure.
Result<std::filesystem::path> knownFolder(const GUID& id, const wchar_t* variable, const char* failure) {
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::wstring found;
  if (SUCCEEDED(hr) && path != nullptr) found = path;
  CoTaskMemFree(path);  // also when the call failed, as its documentation asks
  if (found.empty()) {
    std::optional<std::wstring> value = environmentValue(variable);
    if (value) found = *value;
  }
  if (found.empty() || !std::filesystem::path(found).is_absolute()) return Error(failure);
  return std::filesystem::path(found);
}

}  // namespace

std::optional<std::string> getEnv(std::string_view name) {
  std::optional<std::wstring> wideName = widen(name);
  if (!wideName || wideName->empty()) return std::nullopt;
  std::optional<std::wstring> value = environmentValue(*wideName);
  if (!value) return std::nullopt;
  return narrow(*value);
}

Result<std::filesystem::path> homeDirectory() {
  return knownFolder(kProfile, L"USERPROFILE", "无法确定用户主目录");
}

Result<std::filesystem::path> configDirectory() {
  return knownFolder(kRoamingAppData, L"APPDATA", "无法确定用户配置目录");
}

Result<std::filesystem::path> cacheDirectory() {
  return knownFolder(kLocalAppData, L"LOCALAPPDATA", "无法确定用户缓存目录");
}

std::filesystem::path currentExecutable() {
  // GetModuleFileNameW cuts the name to the buffer and answers its size when the buffer was too
  // small: grow until the whole name fits (a path can be 32767 units long).
  std::wstring buffer(MAX_PATH, L'\0');
  while (buffer.size() <= 65536) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

}  // namespace zelt
