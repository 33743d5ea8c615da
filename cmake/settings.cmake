# Warnings and sanitizers shared by every target of ours.
add_library(pmf_warnings INTERFACE)
target_compile_options(pmf_warnings INTERFACE -Wall -Wextra)

if(PMF_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(PMF_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Generated headers (configuration values, asset table) land here.
set(PMF_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${PMF_GENERATED_DIR}")
