# The realtime tests run against the farm emulator.
target_link_libraries(test_realtime PRIVATE pmf_httplib)
add_dependencies(test_realtime farm-emulator)
