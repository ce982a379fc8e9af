// Network interfaces on Linux, from getifaddrs.
#include "system/netif.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>
#include <system_error>

namespace zelt {
namespace {

// The number of leading one bits of a netmask in network order.
int prefixLength(const sockaddr* mask) {
  if (mask == nullptr || mask->sa_family != AF_INET) return 0;
  sockaddr_in in{};
  std::memcpy(&in, mask, sizeof(in));
  std::uint32_t bits = ntohl(in.sin_addr.s_addr);
  return std::countl_one(bits);
}

class SystemInterfaces final : public NetworkInterfaces {
public:
  Result<std::vector<InterfaceAddress>> list() override {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) {
      return Error("无法列出网络接口：" + std::error_code(errno, std::generic_category()).message());
    }
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
      if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
      sockaddr_in in{};
      std::memcpy(&in, ifa->ifa_addr, sizeof(in));
      InterfaceAddress a;
      a.name = ifa->ifa_name != nullptr ? ifa->ifa_name : "";
      std::memcpy(a.ipv4.data(), &in.sin_addr.s_addr, 4);
      a.prefixLength = prefixLength(ifa->ifa_netmask);
      a.up = (ifa->ifa_flags & IFF_UP) != 0;
      a.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(a));
    }
    ::freeifaddrs(head);
    return out;
  }
};

}  // namespace

NetworkInterfaces& systemNetworkInterfaces() {
  static SystemInterfaces interfaces;
  return interfaces;
}

}  // namespace zelt
