# Each platform facility is one portable interface with one implementation per platform.
# ZELT_PLATFORM_SUFFIX names the implementation files that are compiled: foo_posix.cpp on Linux,
# foo_windows.cpp on Windows. Nothing else in the build looks at the platform.
if(WIN32)
  set(ZELT_PLATFORM_SUFFIX windows)
else()
  set(ZELT_PLATFORM_SUFFIX posix)
endif()

# zelt_platform_sources(<var> <dir> name...) appends <dir>/<name>_<suffix>.cpp for each name.
function(zelt_platform_sources var dir)
  set(list ${${var}})
  foreach(name IN LISTS ARGN)
    list(APPEND list ${dir}/${name}_${ZELT_PLATFORM_SUFFIX}.cpp)
  endforeach()
  set(${var} ${list} PARENT_SCOPE)
endfunction()
