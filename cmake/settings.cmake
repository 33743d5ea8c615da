# Warnings and sanitizers shared by every target of ours.
add_library(pmf_warnings INTERFACE)
target_compile_options(pmf_warnings INTERFACE -Wall -Wextra $<$<BOOL:${PMF_WERROR}>:-Werror>)

# Debug sections compressed in objects and programs: uncompressed, one build
# tree of the core, its tests and benchmarks takes about 9 GB of disk.
add_compile_options(-gz)
add_link_options(-gz)

if(PMF_SANITIZE STREQUAL "address")
  # -O1 and line tables only: the build takes half the time of -O2 -g, and
  # the reports keep their file:line frames. An undefined-behaviour report
  # ends the process, so that a test sees it as a failure.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
elseif(PMF_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Generated headers (configuration values, asset table) land here.
set(PMF_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${PMF_GENERATED_DIR}")
