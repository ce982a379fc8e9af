// Calls into COM objects by their method table, for the interfaces that mingw-w64's headers do
// not declare (UI Automation). Included only by *_windows.cpp files of desktop control.
#pragma once

#include "system/wide_windows.h"

#include <cstring>

namespace zelt {

// Calls entry `slot` (below 32) of the object's method table with the object as first argument.
// Slots 0..2 are IUnknown's QueryInterface, AddRef and Release.
template <class... Args>
HRESULT comMethod(void* object, unsigned slot, Args... args) {
  if (object == nullptr || slot >= 32) return E_POINTER;
  void** table = *static_cast<void***>(object);
  using Method = HRESULT(STDMETHODCALLTYPE*)(void*, Args...);
  Method method;
  static_assert(sizeof method == sizeof table[slot]);
  std::memcpy(&method, &table[slot], sizeof method);
  return method(object, args...);
}

// IUnknown::Release.
inline void comRelease(void* object) {
  if (object != nullptr) comMethod(object, 2);
}

}  // namespace zelt
