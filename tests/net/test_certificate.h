// A self-signed certificate made at run time, for TLS tests on loopback.
#pragma once

#include <string>

namespace zelt::test {

struct TestCertificate {
  std::string certificatePem;
  std::string privateKeyPem;  // PKCS #8
};

// A fresh P-256 key and a certificate for "localhost" and 127.0.0.1, valid from a minute ago
// for one day, signed by its own key. Throws std::runtime_error when OpenSSL fails.
TestCertificate makeSelfSignedCertificate();

}  // namespace zelt::test
