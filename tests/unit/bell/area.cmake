# The enrichment tests run against the farm emulator.
target_link_libraries(test_bell PRIVATE pmf_httplib)
add_dependencies(test_bell farm-emulator)
