add_executable(bridge_status_polls ${CMAKE_CURRENT_LIST_DIR}/bridge_status_polls.cpp)
target_link_libraries(bridge_status_polls PRIVATE pmf_core pmf_test_support_lib pmf_httplib pmf_warnings)
target_include_directories(bridge_status_polls PRIVATE "${CMAKE_SOURCE_DIR}/tests")

add_executable(loopback_crowd ${CMAKE_CURRENT_LIST_DIR}/loopback_crowd.cpp)
target_link_libraries(loopback_crowd PRIVATE pmf_core pmf_test_support_lib pmf_httplib pmf_warnings)
target_include_directories(loopback_crowd PRIVATE "${CMAKE_SOURCE_DIR}/tests")

add_executable(submission_memory ${CMAKE_CURRENT_LIST_DIR}/submission_memory.cpp)
target_link_libraries(submission_memory PRIVATE pmf_core pmf_test_support_lib pmf_httplib pmf_warnings)
target_include_directories(submission_memory PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_compile_definitions(submission_memory PRIVATE PMF_BENCH_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(submission_memory farm-emulator pmf-harness)
