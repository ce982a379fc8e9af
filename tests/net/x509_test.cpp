#include "net/x509.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

namespace zelt::x509 {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// OpenSSL objects read independently of the code under test.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Cert loadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

Key loadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// SHA-256 of the base64 body of the first PEM block, decoded here rather than by the code
// under test.
std::string pemBodySha256(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  auto start = pem.find(begin);
  auto end = pem.find("-----END CERTIFICATE-----");
  std::string base64;
  for (auto i = start + begin.size(); i < end; ++i) {
    if (pem[i] != '\n' && pem[i] != '\r') base64.push_back(pem[i]);
  }
  std::string der(base64.size(), '\0');
  int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                             reinterpret_cast<const unsigned char*>(base64.data()),
                             static_cast<int>(base64.size()));
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (base64.size() >= 1 && base64.back() == '=') --size;
  if (base64.size() >= 2 && base64[base64.size() - 2] == '=') --size;
  der.resize(static_cast<std::size_t>(size));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 15]);
  }
  return hex;
}

SystemTime at(std::chrono::sys_seconds t) { return SystemTime(t.time_since_epoch()); }

CertificateSpec phoneSpec() {
  CertificateSpec spec;
  spec.serialHex = "00abcdef0123456789";
  spec.commonName = "Local device";
  spec.notBefore = at(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 7h + 5min + 9s);
  spec.notAfter = at(std::chrono::sys_days{std::chrono::year{2027} / 3 / 1} + 8h + 5min + 9s);
  spec.ipAddresses = {"10.0.0.10", "10.0.0.9", "127.0.0.1"};
  spec.dnsNames = {"localhost"};
  spec.keyUsage = kDigitalSignature;
  spec.serverAuth = true;
  return spec;
}

TEST(X509Key, IsP256InPkcs8Pem) {
  auto pem = generateKey();
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  Key key = loadKey(*pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  std::array<char, 64> group{};
  size_t length = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group.data(), group.size(), &length), 1);
  EXPECT_STREQ(group.data(), "prime256v1");
  auto other = generateKey();
  ASSERT_TRUE(other);
  EXPECT_NE(*pem, *other);
}

TEST(X509Certificate, SelfSignedCarriesWhatWasAsked) {
  auto key = generateKey();
  ASSERT_TRUE(key);
  const CertificateSpec spec = phoneSpec();
  auto pem = makeCertificate(spec, *key);
  ASSERT_TRUE(pem) << pem.error().message();

  auto info = parseCertificate(*pem);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->serialHex, "abcdef0123456789");
  EXPECT_EQ(info->commonName, "Local device");
  EXPECT_EQ(info->organization, "");
  EXPECT_EQ(info->issuerCommonName, "Local device");
  EXPECT_EQ(info->notBefore, spec.notBefore);
  EXPECT_EQ(info->notAfter, spec.notAfter);
  EXPECT_THAT(info->ipAddresses, ElementsAre("10.0.0.10", "10.0.0.9", "127.0.0.1"));
  EXPECT_THAT(info->dnsNames, ElementsAre("localhost"));
  EXPECT_FALSE(info->isCa);
  EXPECT_EQ(info->fingerprint, pemBodySha256(*pem));
  EXPECT_EQ(info->fingerprint.size(), 64u);
  auto print = fingerprint(*pem);
  ASSERT_TRUE(print);
  EXPECT_EQ(*print, info->fingerprint);

  // The same facts as OpenSSL reads them.
  Cert cert = loadCert(*pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
  Key pub(X509_get_pubkey(cert.get()));
  EXPECT_EQ(X509_verify(cert.get(), pub.get()), 1);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), 0);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_TRUE(keyMatchesCertificate(*pem, *key));
}

TEST(X509Certificate, SerialNumbers) {
  auto key = generateKey();
  ASSERT_TRUE(key);
  struct Case {
    std::string given, read;
  };
  const Case cases[] = {{"0", "0"},
                        {"01", "1"},
                        {"FF", "ff"},
                        {"00000000000000000000000000007f", "7f"},
                        {"ffffffffffffffffffffffffffffff", "ffffffffffffffffffffffffffffff"}};
  for (const auto& c : cases) {
    CertificateSpec spec = phoneSpec();
    spec.serialHex = c.given;
    auto pem = makeCertificate(spec, *key);
    ASSERT_TRUE(pem) << c.given << ": " << pem.error().message();
    auto info = parseCertificate(*pem);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serialHex, c.read) << c.given;
  }
  for (const std::string& bad : {std::string("xyz"), std::string("-1"), std::string(41, '1')}) {
    CertificateSpec spec = phoneSpec();
    spec.serialHex = bad;
    EXPECT_FALSE(makeCertificate(spec, *key)) << bad;
  }

  // Without a serial, a random one of at most 120 bits; two certificates differ.
  CertificateSpec spec = phoneSpec();
  spec.serialHex.clear();
  auto first = parseCertificate(*makeCertificate(spec, *key));
  auto second = parseCertificate(*makeCertificate(spec, *key));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_LE(first->serialHex.size(), 30u);
  EXPECT_NE(first->serialHex, second->serialHex);
  auto random = randomSerialHex();
  ASSERT_TRUE(random);
  EXPECT_EQ(random->size(), 30u);
}

TEST(X509Certificate, ValidityBeyond2049UsesGeneralizedTime) {
  auto key = generateKey();
  ASSERT_TRUE(key);
  CertificateSpec spec = phoneSpec();
  spec.notAfter = at(std::chrono::sys_days{std::chrono::year{2051} / 1 / 2} + 3s);
  auto pem = makeCertificate(spec, *key);
  ASSERT_TRUE(pem);
  auto info = parseCertificate(*pem);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->notAfter, spec.notAfter);
  Cert cert = loadCert(*pem);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);

  spec.notAfter = spec.notBefore - 1s;
  auto reversed = makeCertificate(spec, *key);
  EXPECT_FALSE(reversed);
}

TEST(X509Certificate, IpNamesParseStrictlyAndReadBackCanonically) {
  auto key = generateKey();
  ASSERT_TRUE(key);
  struct Case {
    std::string given, read;
  };
  const Case good[] = {
      {"192.168.1.9", "192.168.1.9"},
      {"0.0.0.0", "0.0.0.0"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"fe80:0:0:0:0:0:0:0", "fe80::"},
      {"1:0:2:0:3:0:4:5", "1:0:2:0:3:0:4:5"},
  };
  for (const auto& c : good) {
    CertificateSpec spec = phoneSpec();
    spec.ipAddresses = {c.given};
    auto pem = makeCertificate(spec, *key);
    ASSERT_TRUE(pem) << c.given << ": " << pem.error().message();
    auto info = parseCertificate(*pem);
    ASSERT_TRUE(info);
    EXPECT_THAT(info->ipAddresses, ElementsAre(c.read)) << c.given;
    EXPECT_TRUE(certificateMatchesIp(*pem, c.given)) << c.given;
  }
  for (const std::string bad :
       {"1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "localhost", "",
        "::g", "1:2:3:4:5:6:7:8:9", "1.2.3.-4"}) {
    CertificateSpec spec = phoneSpec();
    spec.ipAddresses = {"127.0.0.1", bad};
    auto pem = makeCertificate(spec, *key);
    ASSERT_FALSE(pem) << "'" << bad << "'";
    EXPECT_EQ(pem.error().message(), "invalid certificate IP");
  }
}

TEST(X509Certificate, MatchesOnlyItsOwnIpsAndKey) {
  auto key = generateKey();
  auto otherKey = generateKey();
  ASSERT_TRUE(key);
  ASSERT_TRUE(otherKey);
  auto pem = makeCertificate(phoneSpec(), *key);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(certificateMatchesIp(*pem, "10.0.0.9"));
  EXPECT_FALSE(certificateMatchesIp(*pem, "10.0.0.1"));
  EXPECT_FALSE(certificateMatchesIp(*pem, "not an ip"));
  EXPECT_FALSE(certificateMatchesIp("garbage", "127.0.0.1"));
  EXPECT_FALSE(keyMatchesCertificate(*pem, *otherKey));
  EXPECT_FALSE(keyMatchesCertificate(*pem, "garbage"));
  EXPECT_FALSE(keyMatchesCertificate("garbage", *key));
}

TEST(X509Certificate, CaSignsLeafThatVerifiesOnlyAgainstIt) {
  const auto now = std::chrono::system_clock::now();
  auto makeCa = [&](const std::string& name) {
    auto caKey = generateKey();
    CertificateSpec spec;
    spec.commonName = name;
    spec.organization = "Zelt tests";
    spec.notBefore = now - 1h;
    spec.notAfter = now + 24h;
    spec.keyUsage = kKeyCertSign | kCrlSign | kDigitalSignature;
    spec.serverAuth = false;
    spec.basicConstraintsCa = true;
    auto caPem = makeCertificate(spec, *caKey);
    EXPECT_TRUE(caPem) << caPem.error().message();
    return Issuer{*caKey, *caPem};
  };
  const Issuer ca = makeCa("Test CA");
  const Issuer stranger = makeCa("Other CA");
  auto caInfo = parseCertificate(ca.certificatePem);
  ASSERT_TRUE(caInfo);
  EXPECT_TRUE(caInfo->isCa);
  EXPECT_EQ(caInfo->organization, "Zelt tests");
  EXPECT_THAT(caInfo->ipAddresses, IsEmpty());

  auto leafKey = generateKey();
  CertificateSpec spec;
  spec.commonName = "center.test";
  spec.notBefore = now - 1h;
  spec.notAfter = now + 1h;
  spec.dnsNames = {"center.test"};
  spec.basicConstraintsCa = false;
  auto leafPem = makeCertificate(spec, *leafKey, &ca);
  ASSERT_TRUE(leafPem) << leafPem.error().message();
  auto leafInfo = parseCertificate(*leafPem);
  ASSERT_TRUE(leafInfo);
  EXPECT_EQ(leafInfo->issuerCommonName, "Test CA");
  EXPECT_FALSE(leafInfo->isCa);
  EXPECT_TRUE(keyMatchesCertificate(*leafPem, *leafKey));

  auto verifiesWith = [&](const Issuer& root) {
    Cert leaf = loadCert(*leafPem);
    Cert rootCert = loadCert(root.certificatePem);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, rootCert.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
  };
  EXPECT_TRUE(verifiesWith(ca));
  EXPECT_FALSE(verifiesWith(stranger));

  // An issuer whose key is not its certificate's is refused.
  const Issuer mixed{stranger.keyPem, ca.certificatePem};
  auto refused = makeCertificate(spec, *leafKey, &mixed);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("issuer key"));
}

TEST(X509Certificate, ReadsTheFirstOfSeveralAndRefusesGarbage) {
  auto key = generateKey();
  ASSERT_TRUE(key);
  CertificateSpec a = phoneSpec();
  a.commonName = "first";
  CertificateSpec b = phoneSpec();
  b.commonName = "second";
  auto first = makeCertificate(a, *key);
  auto second = makeCertificate(b, *key);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  auto info = parseCertificate(*first + *second);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->commonName, "first");
  auto der = certificateDer(*first + *second);
  ASSERT_TRUE(der);
  EXPECT_EQ(*fingerprint(*first), pemBodySha256(*first));

  for (const std::string bad :
       {"", "garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    EXPECT_FALSE(parseCertificate(bad));
    EXPECT_FALSE(fingerprint(bad));
  }
  EXPECT_FALSE(makeCertificate(phoneSpec(), "not a key"));
}

}  // namespace
}  // namespace zelt::x509
