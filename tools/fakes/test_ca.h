// A certificate authority made at run time for loopback TLS servers of tests and development
// tools. Clients trust it through ClientOptions::extraCaPem; nothing is written to disk here.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/clock.h"
#include "net/http_server.h"

namespace zelt::test {

class TestCa {
public:
  // The process's shared authority, made on first use (thread-safe).
  static const TestCa& instance();

  // Another, independent authority (a client that trusts instance() does not trust it), valid
  // from an hour ago for the given time.
  explicit TestCa(const std::string& name, std::chrono::hours validity = std::chrono::hours(24 * 30));
  // An authority made earlier, from its certificate and key. Throws when they do not belong
  // together or the certificate is no authority.
  TestCa(std::string caPem, std::string keyPem);

  // The authority's certificate, to be trusted by clients under test.
  const std::string& caPem() const noexcept { return caPem_; }
  const std::string& keyPem() const noexcept { return keyPem_; }

  // A server certificate and key for the given names: IP literals become IP names, anything
  // else a DNS name. Valid from an hour ago for a day unless told otherwise. Throws on failure.
  net::TlsIdentity issue(const std::vector<std::string>& names) const;
  net::TlsIdentity issue(const std::vector<std::string>& names, SystemTime notBefore,
                         SystemTime notAfter) const;

private:
  std::string caPem_;
  std::string keyPem_;
};

}  // namespace zelt::test
