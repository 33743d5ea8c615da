add_executable(realtime_reconcile ${CMAKE_CURRENT_LIST_DIR}/realtime_reconcile.cpp)
target_link_libraries(realtime_reconcile PRIVATE pmf_core pmf_shell_headless pmf_test_support_lib pmf_httplib
  CURL::libcurl pmf_warnings)
target_include_directories(realtime_reconcile PRIVATE "${CMAKE_SOURCE_DIR}/tests")
add_dependencies(realtime_reconcile farm-emulator)
