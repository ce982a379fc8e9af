# The version is fixed here; the commit is read from git when the tree is a git checkout and is
# forty zeros otherwise. Both are written into a generated header at build time, so that a new
# commit is picked up without reconfiguring.
set(ZELT_VERSION "2026.10.22.rc3")
# The account center the client signs in to unless -center names another. The default is a
# reserved name that can never resolve, so that no build of this tree reaches a real service by
# accident; a release build sets the real address.
set(ZELT_DEFAULT_CENTER "https://center.zelt.invalid" CACHE STRING
    "HTTPS base address of the default account center")
if(NOT ZELT_DEFAULT_CENTER MATCHES "^https://[^/?#]+/?$")
  message(FATAL_ERROR "ZELT_DEFAULT_CENTER must be an HTTPS origin, not \"${ZELT_DEFAULT_CENTER}\"")
endif()
# The WeCom server API behind official message sends: an HTTPS origin like the center's address,
# and for the same reason a reserved name by default.
set(ZELT_OFFICIAL_API "https://official-api.zelt.invalid" CACHE STRING
    "HTTPS origin of the official messaging API")
if(NOT ZELT_OFFICIAL_API MATCHES "^https://[^/?#@]+/?$")
  message(FATAL_ERROR "ZELT_OFFICIAL_API must be an HTTPS origin, not \"${ZELT_OFFICIAL_API}\"")
endif()
set(ZELT_VERSION_HEADER ${CMAKE_BINARY_DIR}/generated/zelt/build_info.h)
add_custom_target(zelt_build_info
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${ZELT_VERSION_HEADER}
          -DVERSION=${ZELT_VERSION}
          -DCENTER=${ZELT_DEFAULT_CENTER}
          -DOFFICIAL_API=${ZELT_OFFICIAL_API}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildInfo.cmake
  BYPRODUCTS ${ZELT_VERSION_HEADER}
  COMMENT "Reading the source commit"
  VERBATIM)
