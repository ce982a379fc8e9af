// UTF-8 and the wide (UTF-16) text of the Windows API, and the system's text for an error code.
// Included only by *_windows.cpp files.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelt::win {

// UTF-8 to UTF-16; nullopt for text that is not valid UTF-8.
inline std::optional<std::wstring> widen(std::string_view s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
inline std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// A NUL-terminated wide text (null gives the empty text).
inline std::string narrow(const wchar_t* w) { return w == nullptr ? std::string() : narrow(std::wstring_view(w)); }

inline std::string utf8(const std::filesystem::path& p) { return narrow(p.native()); }

// The system's message for a Win32 error code, on one line; "系统错误 <code>" when it has none.
inline std::string systemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message;
  if (n > 0 && text != nullptr) message.assign(text, n);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L' ' || message.back() == L'\r' || message.back() == L'\n')) {
    message.pop_back();
  }
  if (message.empty()) return "系统错误 " + std::to_string(code);
  return narrow(message);
}

}  // namespace zelt::win
