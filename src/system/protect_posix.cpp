// Linux: the stored form is the secret itself. The state file that holds it is created with mode
// 0600 in the 0700 state directory, which is the protection this platform offers a per-user
// secret without a keyring service that a background client cannot rely on.
#include "system/protect.h"

namespace zelt {
namespace {

class FileModeProtector final : public SecretProtector {
public:
  Result<std::string> protect(std::string_view secret) const override { return std::string(secret); }
  Result<std::string> unprotect(std::string_view stored) const override { return std::string(stored); }
};

}  // namespace

const SecretProtector& userSecretProtector() {
  static const FileModeProtector protector;
  return protector;
}

}  // namespace zelt
