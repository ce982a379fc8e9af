#include "fakes/test_ca.h"

#include <stdexcept>

#include "net/x509.h"

namespace zelt::test {
namespace {

using namespace std::chrono_literals;

template <class T>
T orThrow(Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message());
  return std::move(result).value();
}

bool looksLikeIp(const std::string& name) {
  if (name.find(':') != std::string::npos) return true;
  if (name.empty()) return false;
  for (char c : name) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

}  // namespace

const TestCa& TestCa::instance() {
  static const TestCa ca("Zelt Test CA");
  return ca;
}

TestCa::TestCa(std::string caPem, std::string keyPem) : caPem_(std::move(caPem)), keyPem_(std::move(keyPem)) {
  const x509::CertificateInfo info = orThrow(x509::parseCertificate(caPem_), "stored CA certificate");
  if (!info.isCa) throw std::runtime_error("stored CA certificate: not a certificate authority");
  if (!x509::keyMatchesCertificate(caPem_, keyPem_)) throw std::runtime_error("stored CA key: not the certificate's key");
}

TestCa::TestCa(const std::string& name, std::chrono::hours validity) {
  keyPem_ = orThrow(x509::generateKey(), "test CA key");
  const auto now = std::chrono::system_clock::now();
  x509::CertificateSpec spec;
  spec.commonName = name;
  spec.organization = "Zelt tests";
  spec.notBefore = now - 1h;
  spec.notAfter = now + validity;
  spec.keyUsage = x509::kKeyCertSign | x509::kCrlSign | x509::kDigitalSignature;
  spec.serverAuth = false;
  spec.basicConstraintsCa = true;
  caPem_ = orThrow(x509::makeCertificate(spec, keyPem_), "test CA certificate");
}

net::TlsIdentity TestCa::issue(const std::vector<std::string>& names) const {
  const auto now = std::chrono::system_clock::now();
  return issue(names, now - 1h, now + 24h);
}

net::TlsIdentity TestCa::issue(const std::vector<std::string>& names, SystemTime notBefore,
                               SystemTime notAfter) const {
  net::TlsIdentity identity;
  identity.privateKeyPem = orThrow(x509::generateKey(), "server key");
  x509::CertificateSpec spec;
  spec.commonName = names.empty() ? std::string("test server") : names.front();
  spec.notBefore = notBefore;
  spec.notAfter = notAfter;
  for (const auto& name : names) {
    (looksLikeIp(name) ? spec.ipAddresses : spec.dnsNames).push_back(name);
  }
  spec.keyUsage = x509::kDigitalSignature | x509::kKeyEncipherment;
  spec.serverAuth = true;
  spec.basicConstraintsCa = false;
  const x509::Issuer issuer{keyPem_, caPem_};
  identity.certificatePem =
      orThrow(x509::makeCertificate(spec, identity.privateKeyPem, &issuer), "server certificate");
  return identity;
}

}  // namespace zelt::test
