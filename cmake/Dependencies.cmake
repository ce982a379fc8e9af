# Every library comes from the system (Debian packages, or the cross-built prefix for Windows).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(utf8cpp REQUIRED)

# Boost.Asio/Beast are used header-only.
add_library(zelt_boost INTERFACE)
target_link_libraries(zelt_boost INTERFACE Boost::headers)
target_compile_definitions(zelt_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
if(WIN32)
  target_compile_definitions(zelt_boost INTERFACE _WIN32_WINNT=0x0A00)
endif()

if(ZELT_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZELT_BUILD_BENCH AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark REQUIRED)
endif()
