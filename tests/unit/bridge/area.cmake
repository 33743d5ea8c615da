# The bridge tests run real servers on loopback against the farm emulator.
add_dependencies(test_bridge farm-emulator)
target_compile_definitions(test_bridge PRIVATE PMF_BRIDGE_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/unit/bridge/fixtures")
