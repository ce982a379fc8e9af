#include "certificate.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/files.h"
#include "core/x509.h"

namespace zelt {

namespace {

// Stored PEM files are small; anything larger is not ours and is replaced.
constexpr std::size_t kMaxPemBytes = 64 * 1024;

std::array<std::uint8_t, 4> maskTo(const std::array<std::uint8_t, 4>& a, int length) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    const int bits = std::clamp(length - 8 * i, 0, 8);
    const auto mask = static_cast<std::uint8_t>(bits == 0 ? 0 : (0xFF << (8 - bits)) & 0xFF);
    out[static_cast<std::size_t>(i)] = a[static_cast<std::size_t>(i)] & mask;
  }
  return out;
}

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + '.' + std::to_string(a[1]) + '.' + std::to_string(a[2]) + '.' +
         std::to_string(a[3]);
}

// The stored pair when it can serve the given addresses, with its fingerprint.
std::optional<PhoneCertificate> reuseStored(const std::filesystem::path& stateDir,
                                            const std::vector<std::string>& addresses,
                                            const Clock& clock) {
  auto cert = readRegularFile(stateDir / "server.crt", kMaxPemBytes);
  // The key must be ours and readable by us alone: a key others could read is narrowed to 0600,
  // and one that cannot be (someone else's, or unreadable) is replaced by a new pair.
  auto key = readPrivateFile(stateDir / "server.key", kMaxPemBytes);
  if (!cert || !key) return std::nullopt;
  if (!x509::keyMatchesCertificate(*cert, *key)) return std::nullopt;
  auto info = x509::parseCertificate(*cert);
  if (!info) return std::nullopt;
  if (info->notAfter <= clock.now() + std::chrono::hours(24)) return std::nullopt;
  for (const auto& address : addresses) {
    if (!x509::certificateMatchesIp(*cert, address)) return std::nullopt;
  }
  return PhoneCertificate{{std::move(*cert), std::move(*key)}, info->fingerprint};
}

// One calendar year later (same month and day; 29 February becomes 1 March).
SystemTime oneYearLater(SystemTime t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const year_month_day next = (ymd.year() + years(1)) / ymd.month() / ymd.day();
  const sys_days nextDay = next.ok() ? sys_days(next) : sys_days(next.year() / next.month() / last) + days(1);
  return nextDay + (t - day);
}

}  // namespace

bool Ipv4Prefix::contains(const std::array<std::uint8_t, 4>& address) const noexcept {
  return maskTo(address, length) == network;
}

std::string Ipv4Prefix::text() const { return dotted(network) + '/' + std::to_string(length); }

bool parseIpv4(std::string_view text, std::array<std::uint8_t, 4>& out) {
  std::array<std::uint8_t, 4> result{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    const std::string_view part = i < 3 ? text.substr(0, dot) : text;
    if ((i < 3 && dot == std::string_view::npos) || part.empty() || part.size() > 3) return false;
    // Leading zeros are refused, as in the standard parsers: "010" is ambiguous (octal or not).
    if (part.size() > 1 && part[0] == '0') return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    result[i] = static_cast<std::uint8_t>(value);
    if (i < 3) text.remove_prefix(dot + 1);
  }
  out = result;
  return true;
}

bool isPrivateIpv4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool inNetworks(const std::vector<Ipv4Prefix>& networks, std::string_view ip) {
  std::array<std::uint8_t, 4> address{};
  if (!parseIpv4(ip, address)) return false;
  return std::any_of(networks.begin(), networks.end(), [&](const Ipv4Prefix& n) { return n.contains(address); });
}

Result<LanAddresses> lanAddresses(NetworkInterfaces& interfaces) {
  auto list = interfaces.list();
  if (!list) return list.error();
  std::set<std::string> set{"127.0.0.1"};
  LanAddresses out;
  out.allowedNetworks.push_back({{127, 0, 0, 0}, 8});
  for (const auto& entry : *list) {
    if (!entry.up || entry.prefixLength < 0 || entry.prefixLength > 32) continue;
    if (!isPrivateIpv4(entry.ipv4)) continue;
    set.insert(dotted(entry.ipv4));
    out.allowedNetworks.push_back({maskTo(entry.ipv4, entry.prefixLength), entry.prefixLength});
  }
  out.addresses.assign(set.begin(), set.end());  // std::set orders by text
  return out;
}

Result<PhoneCertificate> loadCertificate(const std::filesystem::path& stateDir,
                                         const std::vector<std::string>& addresses, const Clock& clock) {
  if (auto stored = reuseStored(stateDir, addresses, clock)) return std::move(*stored);

  auto key = x509::generateKey();
  if (!key) return key.error();
  const SystemTime now = clock.now();
  x509::CertificateSpec spec;
  spec.commonName = "ZELT AI Desktop local device";
  spec.notBefore = now - std::chrono::hours(1);
  spec.notAfter = oneYearLater(now);
  spec.ipAddresses = addresses;
  spec.dnsNames = {"localhost"};
  spec.keyUsage = x509::kDigitalSignature;
  spec.serverAuth = true;
  auto cert = x509::makeCertificate(spec, *key);  // a random 120-bit serial
  if (!cert) return cert.error();
  auto print = x509::fingerprint(*cert);
  if (!print) return print.error();

  // Both files are replaced whole (temporary file 0600, then rename): a crash between the two
  // leaves a mismatched pair, which the next start replaces.
  if (auto err = writeFileAtomic(stateDir / "server.crt", *cert)) return Error(err);
  if (auto err = writeFileAtomic(stateDir / "server.key", *key)) return Error(err);
  return PhoneCertificate{{std::move(*cert), std::move(*key)}, std::move(*print)};
}

}  // namespace zelt
