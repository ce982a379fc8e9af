# Warnings are errors for every target of the project (not for third-party code found by
# find_package, which is included as system headers).
add_library(zelt_warnings INTERFACE)
target_compile_options(zelt_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  # GCC 12 reports false positives from inlined std::string code at -O2/-O3 (GCC bug 105329 and
  # relatives); these two warnings are left to clang and to newer GCC.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -Wno-restrict>)
