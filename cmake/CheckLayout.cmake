# Checks the layering of src/ from the sources themselves (cmake -P, run as the test
# layout_check):
#   - a file includes "area/..." only for its own area and the areas it stands on (RULES, written
#     by src/CMakeLists.txt from each area's declared dependencies, taken transitively);
#   - operating-system headers are included only by files of system/ and net/, and by a
#     platform file of another area (name ending in _windows or _posix: desktop's Win32 calls).
# -DSRC=<src folder> -DRULES=<file setting ZELT_AREAS and ZELT_ALLOWED_<area>>
cmake_minimum_required(VERSION 3.25)
include(${RULES})

set(os_headers
  windows.h winsock2.h ws2tcpip.h iphlpapi.h shellapi.h shlobj.h objbase.h winternl.h wincrypt.h
  dpapi.h unistd.h fcntl.h signal.h poll.h spawn.h dirent.h execinfo.h ifaddrs.h pthread.h
  sys/.* linux/.* netinet/.* arpa/.* net/if.h)
list(JOIN os_headers "|" os_pattern)

set(failures "")
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cpp)
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" area "${file}")
  if(NOT area IN_LIST ZELT_AREAS)
    continue()
  endif()
  file(STRINGS ${SRC}/${file} includes REGEX "^#include ")
  foreach(line IN LISTS includes)
    if(line MATCHES "^#include \"([a-z_]+)/")
      set(target ${CMAKE_MATCH_1})
      if(target IN_LIST ZELT_AREAS AND NOT target STREQUAL area AND NOT target IN_LIST ZELT_ALLOWED_${area})
        list(APPEND failures "${file}: ${line} (${area} does not stand on ${target})")
      endif()
    elseif(line MATCHES "^#include <(${os_pattern})>")
      if(NOT area STREQUAL "system" AND NOT area STREQUAL "net" AND NOT file MATCHES "_(windows|posix)\\.(cpp|h)$")
        list(APPEND failures "${file}: ${line} (operating-system headers belong in system/, net/ or a platform file)")
      endif()
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "layering:\n${text}")
endif()
