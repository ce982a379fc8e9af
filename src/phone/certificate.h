// The machine's private IPv4 addresses (the phone page's addresses, accepted Host values and
// certificate names) and the phone page's own TLS certificate in the state directory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "net/address.h"
#include "net/http_server.h"
#include "system/netif.h"

namespace zelt {

struct LanAddresses {
  // Dotted texts without duplicates, sorted by text (".10" before ".9"); always "127.0.0.1".
  std::vector<std::string> addresses;
  // 127.0.0.0/8 first, then one network per private interface address in discovery order.
  std::vector<Ipv4Prefix> allowedNetworks;
};

// The private addresses of the interfaces that are up, and the networks they belong to.
Result<LanAddresses> lanAddresses(NetworkInterfaces& interfaces);

struct PhoneCertificate {
  net::TlsIdentity identity;  // PEM certificate and key, ready for the phone server
  std::string fingerprint;    // SHA-256 of the certificate's DER, 64 lower-case hex digits
};

// Reuses "server.crt"/"server.key" from the state directory when they match each other, expire
// more than 24 hours from now and name every address as an IP name; otherwise makes a new pair
// and replaces both files. A fault in the stored files is never an error: they are replaced.
Result<PhoneCertificate> loadCertificate(const std::filesystem::path& stateDir,
                                         const std::vector<std::string>& addresses,
                                         const Clock& clock = realClock());

}  // namespace zelt
