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

# GCC 12's libstdc++ for mingw-w64 has no futex, and its fallback for std::atomic::wait checks
# the value before it takes the lock it sleeps under, so a notify that falls in between is lost
# and the waiter sleeps for good. std::counting_semaphore is built on it, and std::stop_callback
# waits on one when it is destroyed while request_stop() runs it on another thread: a stopped
# call could hang for ever. The POSIX semaphore of winpthreads has no such gap. std::latch,
# std::barrier and std::atomic::wait itself stay affected and are not used.
if(MINGW)
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
endif()
