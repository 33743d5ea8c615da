# Tests that start the harness run it against the farm emulator.
add_dependencies(test_shell farm-emulator)
# The command table's test reads the pinned list, src/command/page_commands.json.
target_compile_definitions(test_shell PRIVATE PMF_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
