// Addresses as text: IPv4 and networks, host:port both ways, peer addresses, URL pieces.
#include "net/address.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelt {
namespace {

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
    EXPECT_EQ(parseIpv4(c.text).has_value(), c.ok) << c.text;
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

TEST(PeerHost, SplitsHostAndPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:80", "127.0.0.1"}, {"[::1]:443", "::1"}, {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {"192.168.1.5:", "192.168.1.5"}, {"127.0.0.1", ""}, {"::1", ""}, {"[::1]", ""}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(peerHost(in), out) << in;
}

TEST(Ipv4, KeepsTheOctetsAndWritesThemBack) {
  const auto a = parseIpv4("10.200.0.7");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Ipv4Address{10, 200, 0, 7}));
  EXPECT_EQ(formatIpv4(*a), "10.200.0.7");
  EXPECT_EQ(Ipv4Prefix::of(*a, 20).text(), "10.200.0.0/20");
  EXPECT_EQ(Ipv4Prefix::of(*a, 0).text(), "0.0.0.0/0");
  EXPECT_EQ(Ipv4Prefix::of(*a, 32).text(), "10.200.0.7/32");
}

TEST(Ipv4, PrivateAndLoopback) {
  const std::vector<std::pair<const char*, bool>> privateCases = {
      {"10.0.0.1", true},     {"172.16.0.1", true},  {"172.31.255.255", true}, {"172.32.0.1", false},
      {"172.15.0.1", false},  {"192.168.9.9", true}, {"192.169.0.1", false},   {"100.64.0.1", false},
      {"169.254.1.1", false}, {"8.8.8.8", false},
  };
  for (const auto& [text, expected] : privateCases) EXPECT_EQ(isPrivateIpv4(*parseIpv4(text)), expected) << text;

  const std::vector<std::pair<const char*, bool>> loopbackCases = {
      {"127.0.0.1", true},         {"127.255.0.9", true},       {"::1", true},   {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", false},  {"::ffff:", false},          {"128.0.0.1", false}, {"localhost", false},
      {"0:0:0:0:0:0:0:1", false},  {"", false},
  };
  for (const auto& [text, expected] : loopbackCases) EXPECT_EQ(isLoopbackIp(text), expected) << text;
}

TEST(HostPort, SplitsNamesLiteralsAndPorts) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;  // 0: none
  };
  const Case cases[] = {
      {"example.test", true, "example.test", 0},
      {"example.test:8443", true, "example.test", 8443},
      {"[::1]", true, "::1", 0},
      {"[::1]:443", true, "::1", 443},
      {"10.0.0.1:65535", true, "10.0.0.1", 65535},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:", false, "", 0},
      {"host:+1", false, "", 0},
      {"host:80:81", false, "", 0},
      {":80", false, "", 0},
      {"", false, "", 0},
      {"[::1", false, "", 0},
      {"[]:80", false, "", 0},
      {"[fe80::1%eth0]:1", false, "", 0},
      {"[::1]x", false, "", 0},
      {"a b:80", false, "", 0},
      {"ho/st", false, "", 0},
  };
  for (const auto& c : cases) {
    const auto got = splitHostPort(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port.value_or(0), c.port) << c.text;
  }
  EXPECT_EQ(joinHostPort("192.168.1.5", 8443), "192.168.1.5:8443");
  EXPECT_EQ(joinHostPort("fe80::1", 443), "[fe80::1]:443");
  EXPECT_EQ(splitHostPort(joinHostPort("fe80::1", 443))->host, "fe80::1");
}

TEST(Url, TakesAbsoluteAddressesApart) {
  const auto url = parseUrl("HTTPS://user@Center.Example:8443/a/b?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->userInfo);
  EXPECT_EQ(url->host, "Center.Example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_TRUE(url->query);
  EXPECT_TRUE(url->fragment);

  const auto bare = parseUrl("https://[::1]");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, "::1");
  EXPECT_FALSE(bare->port);
  EXPECT_EQ(bare->path, "");
  EXPECT_FALSE(bare->query || bare->fragment || bare->userInfo);

  const auto emptyQuery = parseUrl("https://h/?");
  ASSERT_TRUE(emptyQuery);
  EXPECT_TRUE(emptyQuery->query);

  for (const char* refused : {"", "center.example", "://h", "1https://h", "ht tp://h", "https://", "https://h:0",
                              "https://h\\@evil", "https://h/\xE4\xB8\xAD", "https://h/\t", "https://[::1/"}) {
    EXPECT_FALSE(parseUrl(refused)) << refused;
  }
}

}  // namespace
}  // namespace zelt
