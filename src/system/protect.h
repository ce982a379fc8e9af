// Keeping a secret inside a state file.
//
// The device token in "cloud.json" is a bearer credential: whoever holds it can drive this
// computer through the account center. On Windows the stored form is sealed with the operating
// system's per-user data protection (DPAPI), so a copy of the file is useless to another user or
// on another machine. On Linux the stored form is the secret itself; the file's mode 0600 in a
// 0700 state directory is the standard protection there.
//
// The empty secret (signed out) is stored as the empty text on every platform.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace zelt {

class SecretProtector {
public:
  virtual ~SecretProtector() = default;
  // The stored form of secret (printable ASCII, safe inside a JSON string).
  virtual Result<std::string> protect(std::string_view secret) const = 0;
  // The secret back from its stored form. Fails when the stored form was sealed for another
  // user or machine, or has been changed.
  virtual Result<std::string> unprotect(std::string_view stored) const = 0;
};

// The current user's protection on this system.
const SecretProtector& userSecretProtector();

}  // namespace zelt
