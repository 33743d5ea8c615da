# The cloud-space commands run against the farm emulator.
target_link_libraries(test_spaces PRIVATE pmf_httplib)
add_dependencies(test_spaces farm-emulator)
