// The host name from GetComputerNameExW (the DNS host name, not the NetBIOS name).
#include "system/wide_windows.h"

#include "system/hostname.h"

namespace zelt {

Result<std::string> hostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return Error("无法读取计算机名");
  // The name may change between the two calls: retry while it grows.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::wstring name(size, L'\0');
    DWORD length = size;
    if (GetComputerNameExW(ComputerNameDnsHostname, name.data(), &length)) {
      name.resize(length);
      return win::narrow(name);
    }
    if (GetLastError() != ERROR_MORE_DATA) break;
    size = length;
  }
  return Error("无法读取计算机名");
}

}  // namespace zelt
