# QB_SANITIZE=address builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# QB_SANITIZE=thread with ThreadSanitizer.
set(QB_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or empty")
if(QB_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(QB_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QB_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QB_SANITIZE must be address, thread or empty")
endif()
