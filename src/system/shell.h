// Small desktop helpers: the error message box, and handing an address or a folder to the
// user's browser or file manager.
//
// Windows is the client's home: a MessageBoxW, "rundll32.exe url.dll,FileProtocolHandler" and
// "explorer.exe". Linux has honest stand-ins: the message goes to standard error, and addresses
// and folders go to "xdg-open" when it is installed (the callers print the address when it is
// not).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"

namespace zelt {

// The caption of every message box of the client.
inline constexpr std::string_view kMessageCaption = "ZELT AI 电脑端";

// Shows message to the user and returns when it has been acknowledged. Windows: a modal message
// box without owner window, caption kMessageCaption, error icon and one OK button. Linux:
// "ZELT AI 电脑端：<message>" and a newline on standard error.
void showError(std::string_view message);

// Opens address with the user's default handler without waiting for it. The error is only that
// of starting the opener; Linux: "无法打开浏览器" when xdg-open is not installed.
Error openURL(const std::string& address);

// Opens folder in the file manager without waiting. The error is only that of starting it;
// Linux: "无法打开文件夹" when xdg-open is not installed.
Error openFolder(const std::filesystem::path& folder);

// The UTF-16 text a message box is given for text: empty when text holds a NUL character (the
// wide API takes NUL-terminated text, so such text cannot be passed whole), otherwise text in
// UTF-16 with invalid UTF-8 replaced.
inline std::u16string nativeMessageText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  return toUtf16(text);
}

}  // namespace zelt
