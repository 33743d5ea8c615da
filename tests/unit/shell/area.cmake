# Tests that start the harness run it against the farm emulator.
add_dependencies(test_shell farm-emulator)
