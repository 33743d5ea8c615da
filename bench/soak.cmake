# The crash soak: `make soak` only (never `make test` nor `make bench`).
add_executable(soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
target_link_libraries(soak PRIVATE pmf_core pmf_test_support_lib pmf_warnings)
target_include_directories(soak PRIVATE "${CMAKE_SOURCE_DIR}/tests")
add_dependencies(soak farm-emulator)
