#include "certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/process.h"
#include "core/x509.h"
#include "support/fake_clock.h"
#include "support/links.h"
#include "support/sandbox.h"

namespace zelt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

InterfaceAddress iface(std::array<std::uint8_t, 4> ip, int prefix, bool up = true, bool loopback = false) {
  return {"eth", ip, prefix, up, loopback};
}

std::vector<std::string> texts(const std::vector<Ipv4Prefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.text());
  return out;
}

TEST(LanAddresses, KeepsOnlyPrivateAddressesOfInterfacesThatAreUp) {
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> interfaces;
    std::vector<std::string> addresses;
    std::vector<std::string> networks;
  };
  const Case cases[] = {
      {"no interfaces", {}, {"127.0.0.1"}, {"127.0.0.0/8"}},
      {"loopback only", {iface({127, 0, 0, 1}, 8, true, true)}, {"127.0.0.1"}, {"127.0.0.0/8"}},
      {"private address on a down interface", {iface({192, 168, 1, 5}, 24, false)}, {"127.0.0.1"}, {"127.0.0.0/8"}},
      {"public, link-local and shared addresses",
       {iface({8, 8, 8, 8}, 24), iface({169, 254, 3, 4}, 16), iface({100, 64, 0, 1}, 10), iface({172, 32, 0, 1}, 16),
        iface({172, 15, 0, 1}, 16), iface({192, 169, 0, 1}, 16)},
       {"127.0.0.1"},
       {"127.0.0.0/8"}},
      {"the three private ranges",
       {iface({10, 1, 2, 3}, 8), iface({172, 31, 255, 1}, 20), iface({192, 168, 0, 7}, 24)},
       {"10.1.2.3", "127.0.0.1", "172.31.255.1", "192.168.0.7"},
       {"127.0.0.0/8", "10.0.0.0/8", "172.31.240.0/20", "192.168.0.0/24"}},
      {"sorted by text, not by value",
       {iface({192, 168, 1, 9}, 24), iface({192, 168, 1, 10}, 24)},
       {"127.0.0.1", "192.168.1.10", "192.168.1.9"},
       {"127.0.0.0/8", "192.168.1.0/24", "192.168.1.0/24"}},
      {"same address twice is listed once",
       {iface({10, 0, 0, 2}, 24), iface({10, 0, 0, 2}, 24)},
       {"10.0.0.2", "127.0.0.1"},
       {"127.0.0.0/8", "10.0.0.0/24", "10.0.0.0/24"}},
      {"odd prefix lengths", {iface({192, 168, 77, 200}, 27), iface({10, 9, 8, 7}, 32)},
       {"10.9.8.7", "127.0.0.1", "192.168.77.200"},
       {"127.0.0.0/8", "192.168.77.192/27", "10.9.8.7/32"}},
  };
  for (const auto& c : cases) {
    StaticNetworkInterfaces list(c.interfaces);
    auto got = lanAddresses(list);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->addresses, c.addresses) << c.what;
    EXPECT_EQ(texts(got->allowedNetworks), c.networks) << c.what;
  }
}

TEST(LanAddresses, ListingFailureIsReturned) {
  StaticNetworkInterfaces broken(Error("无法列出网络接口"));
  auto got = lanAddresses(broken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "无法列出网络接口");
}

TEST(Ipv4, ParsesOnlyDottedQuads) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"192.168.1.5", true}, {"0.0.0.0", true},    {"255.255.255.255", true},
                        {"256.1.1.1", false},  {"1.2.3", false},     {"1.2.3.4.5", false},
                        {"01.2.3.4", false},   {"1.2.3.4 ", false},  {"", false},
                        {"::1", false},        {"a.b.c.d", false},   {"1..3.4", false},
                        {"-1.2.3.4", false},   {"1.2.3.+4", false}};
  for (const auto& c : cases) {
    std::array<std::uint8_t, 4> out{};
    EXPECT_EQ(parseIpv4(c.text, out), c.ok) << c.text;
  }
}

TEST(Ipv4, NetworksContainTheirAddressesOnly) {
  const std::vector<Ipv4Prefix> nets = {{{127, 0, 0, 0}, 8}, {{192, 168, 1, 0}, 24}};
  EXPECT_TRUE(inNetworks(nets, "127.4.5.6"));
  EXPECT_TRUE(inNetworks(nets, "192.168.1.254"));
  EXPECT_FALSE(inNetworks(nets, "192.168.2.1"));
  EXPECT_FALSE(inNetworks(nets, "10.0.0.1"));
  EXPECT_FALSE(inNetworks(nets, "::1"));
  EXPECT_FALSE(inNetworks(nets, ""));
  EXPECT_FALSE(inNetworks({}, "127.0.0.1"));
}

class CertificateTest : public test::SandboxTest {
protected:
  test::FakeClock clock;
  const std::vector<std::string> addresses{"127.0.0.1", "192.168.1.10", "192.168.1.9"};

  std::string crt() const { return test::Sandbox::read(sandbox / "server.crt"); }
  std::string key() const { return test::Sandbox::read(sandbox / "server.key"); }

  // What an independent reader (the openssl command) says of the stored certificate.
  std::string opensslSays(const std::vector<std::string>& args) const {
    ProcessSpec spec;
    spec.program = "openssl";
    spec.args = {"x509", "-noout", "-in", (sandbox / "server.crt").string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto run = runProcess(Context(), spec);
    EXPECT_TRUE(run && run->succeeded());
    return run ? run->output : std::string();
  }

  // Whether the openssl program can be run at all. Linux has it; Windows (and Wine) usually
  // does not, and there the independent reading is skipped.
  static bool opensslRuns() {
#ifdef _WIN32
    ProcessSpec spec;
    spec.program = "openssl";
    spec.args = {"version"};
    auto run = runProcess(Context(), spec);
    return run && run->succeeded();
#else
    return true;
#endif
  }
};

TEST_F(CertificateTest, MakesTheCertificateTheFieldsDescribe) {
  auto made = loadCertificate(sandbox.path(), addresses, clock);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->identity.certificatePem, crt());
  EXPECT_EQ(made->identity.privateKeyPem, key());
  EXPECT_THAT(key(), HasSubstr("-----BEGIN PRIVATE KEY-----"));

#ifndef _WIN32
  // Windows has no mode bits: the key takes the access list of the state directory.
  const auto perms = std::filesystem::status(sandbox / "server.key").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

  auto info = x509::parseCertificate(crt());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->commonName, "ZELT AI Desktop local device");
  EXPECT_EQ(info->issuerCommonName, "ZELT AI Desktop local device");
  EXPECT_EQ(info->organization, "");
  EXPECT_EQ(info->ipAddresses, addresses);
  EXPECT_THAT(info->dnsNames, ElementsAre("localhost"));
  EXPECT_FALSE(info->isCa);
  EXPECT_EQ(info->notBefore, clock.now() - std::chrono::hours(1));
  // 1 800 000 000 s is 2027-01-15T08:00:00Z; a calendar year later is 2028-01-15.
  EXPECT_EQ(info->notAfter, SystemTime(std::chrono::seconds(1'800'000'000 + 365 * 86400)));
  EXPECT_EQ(made->fingerprint.size(), 64u);
}

TEST_F(CertificateTest, TheOpensslProgramReadsWhatTheFieldsDescribe) {
  if (!opensslRuns()) GTEST_SKIP() << "runs the openssl program, which this system does not have";
  auto made = loadCertificate(sandbox.path(), addresses, clock);
  ASSERT_TRUE(made) << made.error().message();

  const std::string text = opensslSays({"-text"});
  EXPECT_THAT(text, HasSubstr("ecdsa-with-SHA256"));
  EXPECT_THAT(text, HasSubstr("prime256v1"));
  EXPECT_THAT(text, HasSubstr("Digital Signature"));
  EXPECT_THAT(text, Not(HasSubstr("Key Encipherment")));
  EXPECT_THAT(text, HasSubstr("TLS Web Server Authentication"));
  EXPECT_THAT(text, Not(HasSubstr("Client Authentication")));
  EXPECT_THAT(text, Not(HasSubstr("Basic Constraints")));

  // The fingerprint is the one a browser shows: SHA-256 of the DER, as openssl prints it.
  std::string print = opensslSays({"-fingerprint", "-sha256"});
  print = print.substr(print.find('=') + 1);
  std::string hex;
  for (char c : print) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(made->fingerprint, hex);
  EXPECT_EQ(made->fingerprint.size(), 64u);
}

TEST_F(CertificateTest, SerialsAreRandomAndAtMost120Bits) {
  auto first = loadCertificate(sandbox.path(), addresses, clock);
  std::filesystem::remove(sandbox / "server.crt");
  auto second = loadCertificate(sandbox.path(), addresses, clock);
  ASSERT_TRUE(first && second);
  auto a = x509::parseCertificate(first->identity.certificatePem);
  auto b = x509::parseCertificate(second->identity.certificatePem);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->serialHex, b->serialHex);
  EXPECT_LE(a->serialHex.size(), 30u);
  EXPECT_NE(first->fingerprint, second->fingerprint);
}

TEST_F(CertificateTest, ReusesAValidPairAndReplacesOneThatCannotServe) {
  auto first = loadCertificate(sandbox.path(), addresses, clock);
  ASSERT_TRUE(first);

  // Same addresses in another order, and a subset: the stored pair serves them.
  auto again = loadCertificate(sandbox.path(), {"192.168.1.9", "127.0.0.1"}, clock);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, first->fingerprint);

  // A new address is missing from it: replaced, and the new one names every address.
  auto moved = loadCertificate(sandbox.path(), {"127.0.0.1", "10.0.0.4"}, clock);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->fingerprint, first->fingerprint);
  auto info = x509::parseCertificate(crt());
  ASSERT_TRUE(info);
  EXPECT_THAT(info->ipAddresses, ElementsAre("127.0.0.1", "10.0.0.4"));
}

TEST_F(CertificateTest, ExpiryWithinADayIsReplacedAndBeyondIsKept) {
  auto made = loadCertificate(sandbox.path(), addresses, clock);
  ASSERT_TRUE(made);
  auto info = x509::parseCertificate(made->identity.certificatePem);
  ASSERT_TRUE(info);

  clock.setWall(info->notAfter - std::chrono::hours(25));
  auto kept = loadCertificate(sandbox.path(), addresses, clock);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->fingerprint, made->fingerprint);

  clock.setWall(info->notAfter - std::chrono::hours(23));
  auto replaced = loadCertificate(sandbox.path(), addresses, clock);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->fingerprint, made->fingerprint);
}

TEST_F(CertificateTest, BrokenStoredFilesAreReplacedSilently) {
  auto made = loadCertificate(sandbox.path(), addresses, clock);
  ASSERT_TRUE(made);
  const std::string goodCrt = crt();

  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  std::vector<Case> cases = {
      {"garbage certificate", [&] { sandbox.write("server.crt", "not a certificate"); }},
      {"missing key", [&] { std::filesystem::remove(sandbox / "server.key"); }},
      {"key of another certificate",
       [&] {
         auto other = x509::generateKey();
         ASSERT_TRUE(other);
         sandbox.write("server.key", *other);
       }},
      {"oversized certificate file", [&] { sandbox.write("server.crt", goodCrt + std::string(70 * 1024, '\n')); }},
  };
  // Where links cannot be made (support/links.h) the link case is left out.
  const bool links = test::canCreateSymlinks();
  if (links) {
    cases.push_back({"certificate replaced by a link", [&] {
                       sandbox.write("elsewhere.crt", goodCrt);
                       std::filesystem::remove(sandbox / "server.crt");
                       test::createSymlink(sandbox / "elsewhere.crt", sandbox / "server.crt");
                     }});
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(loadCertificate(sandbox.path(), addresses, clock)) << c.what;
    const std::string before = crt();
    c.damage();
    auto got = loadCertificate(sandbox.path(), addresses, clock);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_NE(crt(), before) << c.what;
    EXPECT_FALSE(std::filesystem::is_symlink(sandbox / "server.crt")) << c.what;
    EXPECT_TRUE(x509::keyMatchesCertificate(crt(), key())) << c.what;
    EXPECT_EQ(got->identity.certificatePem, crt()) << c.what;
  }
  // The link's target was never written through.
  if (links) {
    EXPECT_EQ(test::Sandbox::read(sandbox / "elsewhere.crt"), goodCrt);
  }
}

#ifndef _WIN32
// A stored key others may read or write is narrowed to 0600 and kept; one that cannot be read
// is replaced by a new pair. Either way the key served is the owner's alone.
TEST_F(CertificateTest, AStoredKeyIsNeverLeftOpenToOthers) {
  using P = std::filesystem::perms;
  struct Case {
    P mode;
    bool readable;  // by its owner: then it is kept
  };
  const Case cases[] = {
      {P::owner_read | P::owner_write | P::group_read | P::others_read, true},
      {P::owner_read | P::owner_write | P::group_read | P::group_write, true},
      {P::owner_read | P::others_read | P::others_write, true},
      {P::owner_read, true},
      {P::all, true},
      {P::owner_write | P::group_read | P::others_read, false},
      {P::none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto first = loadCertificate(sandbox.path(), addresses, clock);
    ASSERT_TRUE(first);
    std::filesystem::permissions(sandbox / "server.key", c.mode);
    // A privileged test run reads any file: a key its owner cannot read is then still kept.
    const bool kept = c.readable || std::ifstream(sandbox / "server.key").good();
    auto again = loadCertificate(sandbox.path(), addresses, clock);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->fingerprint == first->fingerprint, kept);
    EXPECT_EQ(std::filesystem::status(sandbox / "server.key").permissions() & P::all, P::owner_read | P::owner_write);
    EXPECT_EQ(again->identity.privateKeyPem, key());
  }
}
#endif

TEST_F(CertificateTest, AnAddressThatIsNotAnIpFailsTheCall) {
  auto got = loadCertificate(sandbox.path(), {"127.0.0.1", "not-an-ip"}, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid certificate IP");
  EXPECT_FALSE(std::filesystem::exists(sandbox / "server.crt"));
  EXPECT_FALSE(std::filesystem::exists(sandbox / "server.key"));
}

TEST_F(CertificateTest, AnUnwritableStateDirectoryIsAnError) {
  auto got = loadCertificate(sandbox / "missing", addresses, clock);
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace zelt
