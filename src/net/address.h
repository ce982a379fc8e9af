// Addresses as text: IPv4 addresses and networks, "host:port" in both directions, the peer
// address a server reports, and the pieces of an absolute URL.
//
// Contract: every parser here is strict and total. It takes any bytes, never throws, and answers
// nullopt (or false) for anything that is not exactly the form described; nothing is looked up
// or resolved. IPv4 parts take no leading zeros ("010" is octal to some parsers and decimal to
// others, so it is refused by all of ours). Callers keep their own error texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelt {

using Ipv4Address = std::array<std::uint8_t, 4>;

// A dotted IPv4 address ("192.168.1.5"): four decimal parts 0..255, no leading zeros, nothing
// else (IPv6, names, white space are refused).
std::optional<Ipv4Address> parseIpv4(std::string_view text);
// "192.168.1.5".
std::string formatIpv4(const Ipv4Address& address);

// True for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool isPrivateIpv4(const Ipv4Address& address);
// 127.0.0.0/8, "::1", and 127.x written as an IPv4-mapped IPv6 address ("::ffff:127.0.0.1").
bool isLoopbackIp(std::string_view ip);

// An IPv4 network: the address masked to its prefix length.
struct Ipv4Prefix {
  Ipv4Address network{};
  int length = 0;

  // The network of address with that prefix length (0..32).
  static Ipv4Prefix of(const Ipv4Address& address, int length);
  bool contains(const Ipv4Address& address) const noexcept;
  std::string text() const;  // "192.168.1.0/24"
  friend bool operator==(const Ipv4Prefix&, const Ipv4Prefix&) = default;
};

// True when the text is an IPv4 address inside one of the networks.
bool inNetworks(const std::vector<Ipv4Prefix>& networks, std::string_view ip);

// A decimal port of 1..65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::optional<std::uint16_t> port;
};

// "host", "host:port", "[v6]" or "[v6]:port". The host is a registered name (RFC 3986
// characters) or an IPv6 literal in brackets; the port, when present, is 1..65535.
std::optional<HostPort> splitHostPort(std::string_view text);

// "host:port", with an IPv6 literal (any host containing ':') in brackets.
std::string joinHostPort(std::string_view host, std::uint16_t port);

// The host part of a peer address as a server reports it, "ip:port" or "[ipv6]:port"; empty when
// it cannot be split (a bare IPv6 address without brackets, no port).
std::string peerHost(std::string_view peerAddress);

// The parts of an absolute "scheme://authority/path?query#fragment" address. Refused: any byte
// that is a control, a space, a backslash or outside ASCII; no "://" or an empty or malformed
// scheme; an authority that splitHostPort refuses.
struct Url {
  std::string scheme;     // lower case
  bool userInfo = false;  // an "@" is present in the authority
  std::string host;       // as written, without the brackets of an IPv6 literal
  std::optional<std::uint16_t> port;
  std::string path;
  bool query = false;     // a "?" is present, even with nothing after it
  bool fragment = false;  // a "#" is present
};
std::optional<Url> parseUrl(std::string_view text);

}  // namespace zelt
