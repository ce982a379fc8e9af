#include "net/address.h"

#include <algorithm>
#include <cctype>

namespace zelt {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool schemeChar(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u) != 0) return true;
  return !first && (digit(c) || c == '+' || c == '-' || c == '.');
}

// Characters a host name may carry (RFC 3986 reg-name: unreserved, sub-delims, percent escapes).
bool hostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u) != 0) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool ipv6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }

Ipv4Address maskTo(const Ipv4Address& a, int length) {
  Ipv4Address out{};
  for (int i = 0; i < 4; ++i) {
    const int bits = std::clamp(length - 8 * i, 0, 8);
    const auto mask = static_cast<std::uint8_t>(bits == 0 ? 0 : (0xFF << (8 - bits)) & 0xFF);
    out[static_cast<std::size_t>(i)] = a[static_cast<std::size_t>(i)] & mask;
  }
  return out;
}

}  // namespace

std::optional<Ipv4Address> parseIpv4(std::string_view text) {
  Ipv4Address out{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && digit(text[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::string formatIpv4(const Ipv4Address& a) {
  return std::to_string(a[0]) + '.' + std::to_string(a[1]) + '.' + std::to_string(a[2]) + '.' +
         std::to_string(a[3]);
}

bool isPrivateIpv4(const Ipv4Address& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool isLoopbackIp(std::string_view ip) {
  if (const auto v4 = parseIpv4(ip)) return (*v4)[0] == 127;
  if (ip == "::1") return true;
  constexpr std::string_view kMapped = "::ffff:";
  if (ip.size() > kMapped.size() && ip.substr(0, kMapped.size()) == kMapped) {
    const auto v4 = parseIpv4(ip.substr(kMapped.size()));
    return v4 && (*v4)[0] == 127;
  }
  return false;
}

Ipv4Prefix Ipv4Prefix::of(const Ipv4Address& address, int length) { return {maskTo(address, length), length}; }

bool Ipv4Prefix::contains(const Ipv4Address& address) const noexcept { return maskTo(address, length) == network; }

std::string Ipv4Prefix::text() const { return formatIpv4(network) + '/' + std::to_string(length); }

bool inNetworks(const std::vector<Ipv4Prefix>& networks, std::string_view ip) {
  const auto address = parseIpv4(ip);
  if (!address) return false;
  return std::any_of(networks.begin(), networks.end(), [&](const Ipv4Prefix& n) { return n.contains(*address); });
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<HostPort> splitHostPort(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = text.substr(1, close - 1);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), ipv6Char)) return std::nullopt;
    out.host = std::string(inner);
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), hostChar)) return std::nullopt;
    out.host = std::string(name);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (rest.empty()) return out;
  if (rest.front() != ':') return std::nullopt;
  out.port = parsePort(rest.substr(1));
  if (!out.port) return std::nullopt;
  return out;
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  const std::string portText = std::to_string(port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + portText;
  return std::string(host) + ":" + portText;
}

std::string peerHost(std::string_view peerAddress) {
  if (!peerAddress.empty() && peerAddress.front() == '[') {
    const auto close = peerAddress.find("]:");
    if (close == std::string_view::npos) return {};
    return std::string(peerAddress.substr(1, close - 1));
  }
  const auto colon = peerAddress.rfind(':');
  // "ip:port" has exactly one colon; a bare IPv6 address without brackets cannot be split.
  if (colon == std::string_view::npos || peerAddress.find(':') != colon) return {};
  return std::string(peerAddress.substr(0, colon));
}

std::optional<Url> parseUrl(std::string_view text) {
  // Nothing invisible or outside ASCII anywhere: such an address is a typing error or a trick.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\') return std::nullopt;
  }
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Url out;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!schemeChar(text[i], i == 0)) return std::nullopt;
    out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  }
  std::string_view rest = text.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.userInfo = true;
    authority = authority.substr(at + 1);
  }
  std::optional<HostPort> hostPort = splitHostPort(authority);
  if (!hostPort) return std::nullopt;
  out.host = std::move(hostPort->host);
  out.port = hostPort->port;
  const auto mark = rest.find_first_of("?#");
  out.path = std::string(rest.substr(0, mark));
  if (mark != std::string_view::npos) {
    const std::string_view tail = rest.substr(mark);
    out.query = tail.front() == '?';
    out.fragment = tail.find('#') != std::string_view::npos;
  }
  return out;
}

}  // namespace zelt
