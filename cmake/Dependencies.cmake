# Every library comes from the system (Debian packages, or the cross-built prefix for Windows).
find_package(Threads REQUIRED)
if(CMAKE_CROSSCOMPILING)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
# PNG decoding (the tests read the document generator's pictures back).
find_package(PNG REQUIRED)
# Deflate of whole buffers for the document generator (PDF streams, PNG picture data). Debian
# ships no CMake package for it: header and library are found directly (for Windows in the
# prefix of scripts/windows-deps).
find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
find_library(LIBDEFLATE_LIBRARY NAMES deflate REQUIRED)
add_library(zelt_libdeflate INTERFACE)
target_include_directories(zelt_libdeflate SYSTEM INTERFACE ${LIBDEFLATE_INCLUDE_DIR})
target_link_libraries(zelt_libdeflate INTERFACE ${LIBDEFLATE_LIBRARY})

# JPEG pictures of the screen (desktop control). Found directly like libdeflate: Debian's
# libturbojpeg0-dev has only a pkg-config file.
find_path(TURBOJPEG_INCLUDE_DIR turbojpeg.h REQUIRED)
find_library(TURBOJPEG_LIBRARY NAMES turbojpeg REQUIRED)
add_library(zelt_turbojpeg INTERFACE)
target_include_directories(zelt_turbojpeg SYSTEM INTERFACE ${TURBOJPEG_INCLUDE_DIR})
target_link_libraries(zelt_turbojpeg INTERFACE ${TURBOJPEG_LIBRARY})

# Regular expressions of the schedule phrases (UTF-8 patterns). Debian's libre2-dev has only a
# pkg-config file: found directly like libdeflate (for Windows in the prefix of
# scripts/windows-deps).
find_path(RE2_INCLUDE_DIR re2/re2.h REQUIRED)
find_library(RE2_LIBRARY NAMES re2 REQUIRED)
add_library(zelt_re2 INTERFACE)
target_include_directories(zelt_re2 SYSTEM INTERFACE ${RE2_INCLUDE_DIR})
target_link_libraries(zelt_re2 INTERFACE ${RE2_LIBRARY} Threads::Threads)

if(CMAKE_CROSSCOMPILING)
  # Header-only libraries come through the prefix's folder of links, never through the build
  # machine's /usr/include, so that no Linux header enters the Windows build.
  set(ZELT_HEADER_LINKS "${ZELT_WINDOWS_PREFIX}/include-links")
  if(NOT EXISTS "${ZELT_HEADER_LINKS}/boost")
    message(FATAL_ERROR "ZELT_WINDOWS_PREFIX must name a prefix made by scripts/windows-deps")
  endif()
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ZELT_HEADER_LINKS}")
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ZELT_HEADER_LINKS}")
  add_library(utf8cpp INTERFACE IMPORTED)
  set_target_properties(utf8cpp PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ZELT_HEADER_LINKS}/utf8cpp")
else()
  find_package(Boost 1.81 REQUIRED CONFIG)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(utf8cpp REQUIRED)
endif()

# Boost.Asio/Beast are used header-only.
add_library(zelt_boost INTERFACE)
target_link_libraries(zelt_boost INTERFACE Boost::headers)
target_compile_definitions(zelt_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
if(WIN32)
  target_compile_definitions(zelt_boost INTERFACE _WIN32_WINNT=0x0A00)
endif()
if(ZELT_SANITIZE STREQUAL "thread")
  # ThreadSanitizer does not model the fences in Asio's fenced blocks (GCC rejects them under
  # -Werror=tsan); Asio's queues are ordered by mutexes, so the fences can go in that build.
  target_compile_definitions(zelt_boost INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()

if(ZELT_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZELT_BUILD_BENCH AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark REQUIRED)
endif()
