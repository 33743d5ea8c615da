# The delivery and integration tests run against the farm emulator.
target_link_libraries(test_notify PRIVATE pmf_httplib)
add_dependencies(test_notify farm-emulator)
