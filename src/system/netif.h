// Network interfaces and their IPv4 addresses, for the local network addresses the phone page is
// reached at. The system listing is behind an interface so that the address rules can be tested
// with any set of interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace zelt {

// One IPv4 address of one interface; an interface with several addresses appears once per
// address, in the order the system reports them.
struct InterfaceAddress {
  std::string name;                 // the interface's name (Windows: its friendly name), UTF-8
  std::array<std::uint8_t, 4> ipv4{};  // in network order: 127.0.0.1 is {127, 0, 0, 1}
  int prefixLength = 0;             // bits of the network part, 0..32
  bool up = false;                  // the interface is up (Linux IFF_UP; Windows: operational)
  bool loopback = false;

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

class NetworkInterfaces {
public:
  virtual ~NetworkInterfaces() = default;
  // The IPv4 addresses of all interfaces, or an error when they cannot be listed.
  virtual Result<std::vector<InterfaceAddress>> list() = 0;
};

// The machine's interfaces.
NetworkInterfaces& systemNetworkInterfaces();

// A fixed listing (or a fixed failure), for tests of the code that uses one.
class StaticNetworkInterfaces final : public NetworkInterfaces {
public:
  explicit StaticNetworkInterfaces(std::vector<InterfaceAddress> addresses) : result_(std::move(addresses)) {}
  explicit StaticNetworkInterfaces(Error failure) : result_(std::move(failure)) {}
  Result<std::vector<InterfaceAddress>> list() override { return result_; }

private:
  Result<std::vector<InterfaceAddress>> result_;
};

}  // namespace zelt
