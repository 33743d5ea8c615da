add_executable(auto_download ${CMAKE_CURRENT_LIST_DIR}/auto_download.cpp)
target_link_libraries(auto_download PRIVATE pmf_core pmf_test_support_lib pmf_httplib pmf_warnings)
target_include_directories(auto_download PRIVATE "${CMAKE_SOURCE_DIR}/tests")
add_dependencies(auto_download farm-emulator)
