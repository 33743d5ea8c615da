# The render queue and job commands run against the farm emulator.
target_link_libraries(test_render PRIVATE pmf_httplib)
add_dependencies(test_render farm-emulator)
