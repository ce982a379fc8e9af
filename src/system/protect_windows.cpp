// Windows: the secret is sealed with the per-user data protection API (CryptProtectData). Only
// the same user on the same machine can open it again; the seal also carries an integrity check,
// so a changed stored form fails to open instead of yielding another secret.
//
// Stored form: "dpapi:" followed by the sealed bytes in standard Base64 without line breaks.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>

#include <climits>
#include <string>
#include <vector>

#include "system/protect.h"

namespace zelt {
namespace {

constexpr std::string_view kPrefix = "dpapi:";
// Mixed into the seal, so that another program of the same user that opens DPAPI blobs blindly
// does not open this one.
constexpr char kEntropy[] = "ZELT AI desktop device token";

class DataProtectionProtector final : public SecretProtector {
public:
  Result<std::string> protect(std::string_view secret) const override {
    if (secret.empty()) return std::string();
    if (secret.size() > INT_MAX / 2) return Error("无法保护登录凭据");
    DATA_BLOB in{static_cast<DWORD>(secret.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    DATA_BLOB entropy{static_cast<DWORD>(sizeof kEntropy - 1),
                      reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"ZELT AI", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return Error("无法保护登录凭据");
    }
    std::string text = toBase64(out.pbData, out.cbData);
    LocalFree(out.pbData);
    if (text.empty()) return Error("无法保护登录凭据");
    return std::string(kPrefix) + text;
  }

  Result<std::string> unprotect(std::string_view stored) const override {
    if (stored.empty()) return std::string();
    if (stored.substr(0, kPrefix.size()) != kPrefix) return Error("无法读取登录凭据");
    std::string_view text = stored.substr(kPrefix.size());
    if (text.empty() || text.size() > INT_MAX / 2) return Error("无法读取登录凭据");
    std::vector<BYTE> sealed;
    if (!fromBase64(text, sealed)) return Error("无法读取登录凭据");
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), sealed.data()};
    DATA_BLOB entropy{static_cast<DWORD>(sizeof kEntropy - 1),
                      reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return Error("无法读取登录凭据");
    }
    std::string secret(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return secret;
  }

private:
  static std::string toBase64(const BYTE* data, DWORD size) {
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD chars = 0;
    if (!CryptBinaryToStringA(data, size, flags, nullptr, &chars) || chars == 0) return {};
    std::string text(chars, '\0');
    if (!CryptBinaryToStringA(data, size, flags, text.data(), &chars)) return {};
    text.resize(chars);  // without the terminating NUL
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }

  static bool fromBase64(std::string_view text, std::vector<BYTE>& out) {
    DWORD size = 0;
    const auto length = static_cast<DWORD>(text.size());
    if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr) ||
        size == 0) {
      return false;
    }
    out.resize(size);
    if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, out.data(), &size, nullptr, nullptr)) {
      return false;
    }
    out.resize(size);
    return true;
  }
};

}  // namespace

const SecretProtector& userSecretProtector() {
  static const DataProtectionProtector protector;
  return protector;
}

}  // namespace zelt
