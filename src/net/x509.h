// Keys and X.509 certificates made and read in memory (OpenSSL 3): the phone page's own
// certificate, and certificate authorities in tests. Keys are ECDSA on P-256, written as PKCS #8
// PEM ("PRIVATE KEY"); certificates are PEM ("CERTIFICATE") and signed with ECDSA-SHA256.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace zelt::x509 {

// Key usage bits (RFC 5280 4.2.1.3); combine with |.
enum KeyUsage : unsigned {
  kDigitalSignature = 1u << 0,
  kKeyEncipherment = 1u << 1,
  kKeyCertSign = 1u << 2,
  kCrlSign = 1u << 3,
};

struct CertificateSpec {
  // Unsigned big-endian serial number as hex digits ("00" .. up to 40 digits). Empty: a new
  // random 120-bit value (randomSerialHex()).
  std::string serialHex;
  std::string commonName;
  std::string organization;  // left out of the name when empty
  SystemTime notBefore;
  SystemTime notAfter;
  std::vector<std::string> ipAddresses;   // IPv4 or IPv6 literals, in this order
  std::vector<std::string> dnsNames;      // after the IP names
  unsigned keyUsage = kDigitalSignature;  // 0: no key usage extension
  bool serverAuth = true;                 // extended key usage "server authentication" only
  // Basic constraints: absent when nullopt, otherwise critical with this CA flag.
  std::optional<bool> basicConstraintsCa;
};

// The signer of a certificate: its key and certificate (PEM).
struct Issuer {
  std::string keyPem;
  std::string certificatePem;
};

struct CertificateInfo {
  std::string serialHex;  // lower-case, without leading zeros ("0" for zero)
  std::string commonName;
  std::string organization;
  std::string issuerCommonName;
  SystemTime notBefore;
  SystemTime notAfter;
  std::vector<std::string> ipAddresses;  // canonical text (IPv6 in RFC 5952 form)
  std::vector<std::string> dnsNames;
  bool isCa = false;
  std::string fingerprint;  // SHA-256 of the DER, 64 lower-case hex digits
};

// A new ECDSA P-256 private key as PKCS #8 PEM.
Result<std::string> generateKey();

// 120 bits from the cryptographic random source as 30 hex digits (may start with zeros).
Result<std::string> randomSerialHex();

// A certificate for the public half of subjectKeyPem. Without an issuer it is self-signed
// (issuer name = subject name, signed with subjectKeyPem); otherwise it carries the issuer's
// subject as its issuer name and is signed with the issuer's key. An address in ipAddresses that
// is not an IP literal fails with "invalid certificate IP".
Result<std::string> makeCertificate(const CertificateSpec& spec, const std::string& subjectKeyPem,
                                    const Issuer* issuer = nullptr);

// Reads the first certificate of a PEM text.
Result<CertificateInfo> parseCertificate(std::string_view pem);

// SHA-256 of the first certificate's DER as 64 lower-case hex digits.
Result<std::string> fingerprint(std::string_view pem);

// True when the key is the private half of the first certificate's public key.
bool keyMatchesCertificate(std::string_view certificatePem, std::string_view keyPem);

// True when the first certificate names the IP address as a subject alternative name (the usual
// host-name check of a TLS client for an address).
bool certificateMatchesIp(std::string_view certificatePem, const std::string& ip);

// The DER bytes of the first certificate of a PEM text.
Result<std::string> certificateDer(std::string_view pem);

}  // namespace zelt::x509
