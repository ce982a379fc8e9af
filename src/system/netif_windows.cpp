// Network interfaces on Windows, from GetAdaptersAddresses (IPv4 only).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include "system/wide_windows.h"

#include "system/netif.h"

#include <cstring>

namespace zelt {
namespace {

using win::narrow;

class SystemInterfaces final : public NetworkInterfaces {
public:
  Result<std::vector<InterfaceAddress>> list() override {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The listing can grow between the sizing call and the real one: a few tries.
    std::vector<unsigned char> buffer(16 * 1024);
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
      ULONG size = static_cast<ULONG>(buffer.size());
      result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
      if (result == ERROR_BUFFER_OVERFLOW) buffer.resize(size + 4096);
    }
    std::vector<InterfaceAddress> out;
    if (result == ERROR_NO_DATA) return out;
    if (result != NO_ERROR) return Error("无法列出网络接口：系统错误 " + std::to_string(result));

    for (const IP_ADAPTER_ADDRESSES* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
         adapter != nullptr; adapter = adapter->Next) {
      for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
           unicast = unicast->Next) {
        const sockaddr* sa = unicast->Address.lpSockaddr;
        if (sa == nullptr || sa->sa_family != AF_INET) continue;
        sockaddr_in in{};
        std::memcpy(&in, sa, sizeof(in));
        InterfaceAddress a;
        a.name = narrow(adapter->FriendlyName);
        std::memcpy(a.ipv4.data(), &in.sin_addr, 4);
        a.prefixLength = unicast->OnLinkPrefixLength;
        a.up = adapter->OperStatus == IfOperStatusUp;
        a.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        out.push_back(std::move(a));
      }
    }
    return out;
  }
};

}  // namespace

NetworkInterfaces& systemNetworkInterfaces() {
  static SystemInterfaces interfaces;
  return interfaces;
}

}  // namespace zelt
