# The engine tests run against the farm emulator.
target_link_libraries(test_download PRIVATE pmf_httplib)
add_dependencies(test_download farm-emulator)
