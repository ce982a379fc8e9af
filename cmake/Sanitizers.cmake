# ZELT_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# ZELT_SANITIZE=thread with ThreadSanitizer. Applied to everything the project compiles.
set(ZELT_SANITIZE "" CACHE STRING "address or thread")
if(ZELT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZELT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZELT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELT_SANITIZE must be empty, address or thread")
endif()
