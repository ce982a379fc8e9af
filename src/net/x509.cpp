#include "net/x509.h"

#include "net/address.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cctype>
#include <chrono>
#include <climits>
#include <ctime>
#include <memory>

namespace zelt::x509 {
namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using BitsPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME_free>>;
using ConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const noexcept { GENERAL_NAMES_free(names); }
};
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

struct KeyUsageListFree {
  void operator()(EXTENDED_KEY_USAGE* list) const noexcept { EXTENDED_KEY_USAGE_free(list); }
};
using KeyUsageListPtr = std::unique_ptr<EXTENDED_KEY_USAGE, KeyUsageListFree>;

// The message of an OpenSSL failure: what we were doing, and the library's first reason.
// Empties the thread's error queue so that later calls start clean.
Error sslError(std::string_view what) {
  std::string message(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    message += ": ";
    message += text.data();
  }
  ERR_clear_error();
  return Error(std::move(message));
}

BioPtr memoryReader(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(size));
}

Result<KeyPtr> readKey(std::string_view pem) {
  BioPtr bio = memoryReader(pem);
  if (!bio) return sslError("cannot read private key");
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return sslError("cannot read private key");
  return key;
}

Result<CertPtr> readCertificate(std::string_view pem) {
  BioPtr bio = memoryReader(pem);
  if (!bio) return sslError("cannot read certificate");
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return sslError("cannot read certificate");
  return cert;
}

std::string lowerHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

// The octets of an IP literal (4 for IPv4, 16 for IPv6), or null.
OctetsPtr ipOctets(const std::string& text) {
  if (text.find(':') == std::string::npos) {
    auto v4 = parseIpv4(text);
    if (!v4) return nullptr;
    OctetsPtr octets(ASN1_OCTET_STRING_new());
    if (!octets || !ASN1_OCTET_STRING_set(octets.get(), v4->data(), 4)) return nullptr;
    return octets;
  }
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return nullptr;
  }
  OctetsPtr octets(a2i_IPADDRESS(text.c_str()));
  ERR_clear_error();
  if (!octets || ASN1_STRING_length(octets.get()) != 16) return nullptr;
  return octets;
}

std::string formatIp(const unsigned char* bytes, int size) {
  if (size == 4) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
  }
  if (size != 16) return {};
  // RFC 5952: lower-case hex without leading zeros, the longest run of two or more zero groups
  // (the first of equal runs) written as "::".
  std::array<unsigned, 8> groups{};
  for (int g = 0; g < 8; ++g)
    groups[static_cast<std::size_t>(g)] = (unsigned{bytes[2 * g]} << 8) | bytes[2 * g + 1];
  int bestStart = -1, bestLength = 0;
  for (int g = 0; g < 8;) {
    if (groups[static_cast<std::size_t>(g)] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[static_cast<std::size_t>(g)] == 0) ++g;
    if (g - start > bestLength) {
      bestStart = start;
      bestLength = g - start;
    }
  }
  if (bestLength < 2) bestStart = -1;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    unsigned value = groups[static_cast<std::size_t>(g)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (value >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out.push_back(digits[digit]);
        started = true;
      }
    }
  }
  return out;
}

std::string asn1Text(const ASN1_STRING* text) {
  unsigned char* utf8 = nullptr;
  int size = ASN1_STRING_to_UTF8(&utf8, text);
  if (size < 0 || utf8 == nullptr) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
  OPENSSL_free(utf8);
  return out;
}

std::string nameEntry(const X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  return asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

Result<SystemTime> readTime(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1)
    return sslError("invalid certificate time");
  using namespace std::chrono;
  const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  return SystemTime(duration_cast<SystemTime::duration>(day.time_since_epoch() + hours{tm.tm_hour} +
                                                        minutes{tm.tm_min} + seconds{tm.tm_sec}));
}

Error setTime(ASN1_TIME* field, SystemTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  if (ASN1_TIME_set(field, t) == nullptr) return sslError("invalid certificate time");
  return {};
}

Error addName(X509_NAME* name, int nid, const std::string& value) {
  if (value.empty()) return {};
  if (!X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()), -1, 0)) {
    return sslError("invalid certificate name");
  }
  return {};
}

Result<IntegerPtr> serialNumber(const std::string& hex) {
  if (hex.empty() || hex.size() > 40) return Error("invalid certificate serial number");
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return Error("invalid certificate serial number");
  }
  BIGNUM* raw = nullptr;
  if (BN_hex2bn(&raw, hex.c_str()) == 0) return sslError("invalid certificate serial number");
  BigNumPtr value(raw);
  IntegerPtr serial(BN_to_ASN1_INTEGER(value.get(), nullptr));
  if (!serial) return sslError("invalid certificate serial number");
  return serial;
}

Error addExtension(X509* cert, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_REPLACE) != 1) {
    return sslError("cannot add certificate extension");
  }
  return {};
}

Error addConfiguredExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return sslError("cannot add certificate extension");
  return {};
}

Error addAlternativeNames(X509* cert, const CertificateSpec& spec) {
  if (spec.ipAddresses.empty() && spec.dnsNames.empty()) return {};
  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) return sslError("cannot add certificate names");
  for (const auto& ip : spec.ipAddresses) {
    OctetsPtr octets = ipOctets(ip);
    if (!octets) return Error("invalid certificate IP");
    GeneralNamePtr name(GENERAL_NAME_new());
    if (!name) return sslError("cannot add certificate names");
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, octets.release());
    if (!sk_GENERAL_NAME_push(names.get(), name.get()))
      return sslError("cannot add certificate names");
    name.release();
  }
  for (const auto& dns : spec.dnsNames) {
    if (dns.empty()) return Error("invalid certificate DNS name");
    for (char c : dns) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        return Error("invalid certificate DNS name");
      }
    }
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!text || !ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()))) {
      ASN1_IA5STRING_free(text);
      return sslError("cannot add certificate names");
    }
    GeneralNamePtr name(GENERAL_NAME_new());
    if (!name) {
      ASN1_IA5STRING_free(text);
      return sslError("cannot add certificate names");
    }
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, text);
    if (!sk_GENERAL_NAME_push(names.get(), name.get()))
      return sslError("cannot add certificate names");
    name.release();
  }
  return addExtension(cert, NID_subject_alt_name, names.get(), false);
}

Error addKeyUsage(X509* cert, unsigned usage) {
  if (usage == 0) return {};
  BitsPtr bits(ASN1_BIT_STRING_new());
  if (!bits) return sslError("cannot add key usage");
  // Bit numbers of RFC 5280: digitalSignature (0), keyEncipherment (2), keyCertSign (5),
  // cRLSign (6).
  const std::pair<unsigned, int> map[] = {
      {kDigitalSignature, 0}, {kKeyEncipherment, 2}, {kKeyCertSign, 5}, {kCrlSign, 6}};
  for (auto [flag, bit] : map) {
    if ((usage & flag) != 0 && !ASN1_BIT_STRING_set_bit(bits.get(), bit, 1)) {
      return sslError("cannot add key usage");
    }
  }
  return addExtension(cert, NID_key_usage, bits.get(), true);
}

Error addServerAuth(X509* cert) {
  KeyUsageListPtr list(sk_ASN1_OBJECT_new_null());
  if (!list) return sslError("cannot add extended key usage");
  ASN1_OBJECT* serverAuth = OBJ_nid2obj(NID_server_auth);
  if (serverAuth == nullptr || !sk_ASN1_OBJECT_push(list.get(), serverAuth)) {
    return sslError("cannot add extended key usage");
  }
  return addExtension(cert, NID_ext_key_usage, list.get(), false);
}

Error addBasicConstraints(X509* cert, bool ca) {
  ConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return sslError("cannot add basic constraints");
  constraints->ca = ca ? 0xff : 0;
  return addExtension(cert, NID_basic_constraints, constraints.get(), true);
}

Result<std::string> writeCertificate(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return sslError("cannot write certificate");
  return bioText(out.get());
}

}  // namespace

Result<std::string> generateKey() {
  char curve[] = "P-256";
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!key) return sslError("cannot generate key");
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    return sslError("cannot write private key");
  }
  return bioText(out.get());
}

Result<std::string> randomSerialHex() {
  std::array<unsigned char, 15> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return sslError("cannot read random bytes");
  }
  return lowerHex(bytes.data(), bytes.size());
}

Result<std::string> makeCertificate(const CertificateSpec& spec, const std::string& subjectKeyPem,
                                    const Issuer* issuer) {
  auto subjectKey = readKey(subjectKeyPem);
  if (!subjectKey) return subjectKey.error();

  KeyPtr issuerKeyHolder;
  CertPtr issuerCert;
  if (issuer != nullptr) {
    auto key = readKey(issuer->keyPem);
    if (!key) return key.error();
    issuerKeyHolder = std::move(*key);
    auto cert = readCertificate(issuer->certificatePem);
    if (!cert) return cert.error();
    issuerCert = std::move(*cert);
    if (X509_check_private_key(issuerCert.get(), issuerKeyHolder.get()) != 1) {
      return sslError("issuer key does not match its certificate");
    }
  }
  EVP_PKEY* signingKey = issuer != nullptr ? issuerKeyHolder.get() : subjectKey->get();

  std::string serialHex = spec.serialHex;
  if (serialHex.empty()) {
    auto random = randomSerialHex();
    if (!random) return random.error();
    serialHex = *random;
  }
  auto serial = serialNumber(serialHex);
  if (!serial) return serial.error();

  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), serial->get()) != 1) {
    return sslError("cannot make certificate");
  }

  NamePtr subject(X509_NAME_new());
  if (!subject) return sslError("cannot make certificate");
  if (Error e = addName(subject.get(), NID_organizationName, spec.organization)) return e;
  if (Error e = addName(subject.get(), NID_commonName, spec.commonName)) return e;
  if (X509_set_subject_name(cert.get(), subject.get()) != 1)
    return sslError("cannot make certificate");
  const X509_NAME* issuerName =
      issuer != nullptr ? X509_get_subject_name(issuerCert.get()) : subject.get();
  if (X509_set_issuer_name(cert.get(), issuerName) != 1) return sslError("cannot make certificate");

  if (spec.notAfter < spec.notBefore) return Error("certificate validity ends before it begins");
  if (Error e = setTime(X509_getm_notBefore(cert.get()), spec.notBefore)) return e;
  if (Error e = setTime(X509_getm_notAfter(cert.get()), spec.notAfter)) return e;
  if (X509_set_pubkey(cert.get(), subjectKey->get()) != 1)
    return sslError("cannot make certificate");

  if (spec.basicConstraintsCa) {
    if (Error e = addBasicConstraints(cert.get(), *spec.basicConstraintsCa)) return e;
  }
  if (Error e = addKeyUsage(cert.get(), spec.keyUsage)) return e;
  if (spec.serverAuth) {
    if (Error e = addServerAuth(cert.get())) return e;
  }
  if (Error e = addAlternativeNames(cert.get(), spec)) return e;
  // Key identifiers let verifiers pick the right issuer when a CA is renewed.
  if (spec.basicConstraintsCa.value_or(false)) {
    if (Error e =
            addConfiguredExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash"))
      return e;
  }
  if (issuer != nullptr &&
      X509_get_ext_by_NID(issuerCert.get(), NID_subject_key_identifier, -1) >= 0) {
    if (Error e = addConfiguredExtension(cert.get(), issuerCert.get(), NID_authority_key_identifier,
                                         "keyid")) {
      return e;
    }
  }

  if (X509_sign(cert.get(), signingKey, EVP_sha256()) <= 0)
    return sslError("cannot sign certificate");
  return writeCertificate(cert.get());
}

Result<CertificateInfo> parseCertificate(std::string_view pem) {
  auto cert = readCertificate(pem);
  if (!cert) return cert.error();
  X509* x = cert->get();

  CertificateInfo info;
  {
    BigNumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
    if (!serial) return sslError("cannot read certificate serial number");
    char* hex = BN_bn2hex(serial.get());
    if (hex == nullptr) return sslError("cannot read certificate serial number");
    info.serialHex = hex;
    OPENSSL_free(hex);
    for (char& c : info.serialHex)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // BN_bn2hex writes whole bytes; drop the leading zero digit of an odd-length value.
    std::size_t first = info.serialHex.find_first_not_of('0');
    if (first == std::string::npos) {
      info.serialHex = "0";
    } else if (info.serialHex[0] != '-') {
      info.serialHex.erase(0, first);
    }
  }
  info.commonName = nameEntry(X509_get_subject_name(x), NID_commonName);
  info.organization = nameEntry(X509_get_subject_name(x), NID_organizationName);
  info.issuerCommonName = nameEntry(X509_get_issuer_name(x), NID_commonName);

  auto notBefore = readTime(X509_get0_notBefore(x));
  if (!notBefore) return notBefore.error();
  auto notAfter = readTime(X509_get0_notAfter(x));
  if (!notAfter) return notAfter.error();
  info.notBefore = *notBefore;
  info.notAfter = *notAfter;

  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
      if (name->type == GEN_IPADD) {
        info.ipAddresses.push_back(formatIp(ASN1_STRING_get0_data(name->d.iPAddress),
                                            ASN1_STRING_length(name->d.iPAddress)));
      } else if (name->type == GEN_DNS) {
        info.dnsNames.push_back(asn1Text(name->d.dNSName));
      }
    }
  }
  ConstraintsPtr constraints(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr)));
  info.isCa = constraints && constraints->ca != 0;
  ERR_clear_error();

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (X509_digest(x, EVP_sha256(), digest.data(), &size) != 1)
    return sslError("cannot hash certificate");
  info.fingerprint = lowerHex(digest.data(), size);
  return info;
}

Result<std::string> fingerprint(std::string_view pem) {
  auto cert = readCertificate(pem);
  if (!cert) return cert.error();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (X509_digest(cert->get(), EVP_sha256(), digest.data(), &size) != 1) {
    return sslError("cannot hash certificate");
  }
  return lowerHex(digest.data(), size);
}

bool keyMatchesCertificate(std::string_view certificatePem, std::string_view keyPem) {
  auto cert = readCertificate(certificatePem);
  if (!cert) return false;
  auto key = readKey(keyPem);
  if (!key) return false;
  bool match = X509_check_private_key(cert->get(), key->get()) == 1;
  ERR_clear_error();
  return match;
}

bool certificateMatchesIp(std::string_view certificatePem, const std::string& ip) {
  auto cert = readCertificate(certificatePem);
  if (!cert) return false;
  OctetsPtr octets = ipOctets(ip);
  if (!octets) return false;
  bool match = X509_check_ip(cert->get(), ASN1_STRING_get0_data(octets.get()),
                             static_cast<std::size_t>(ASN1_STRING_length(octets.get())), 0) == 1;
  ERR_clear_error();
  return match;
}

Result<std::string> certificateDer(std::string_view pem) {
  auto cert = readCertificate(pem);
  if (!cert) return cert.error();
  unsigned char* der = nullptr;
  int size = i2d_X509(cert->get(), &der);
  if (size <= 0 || der == nullptr) return sslError("cannot encode certificate");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

}  // namespace zelt::x509
