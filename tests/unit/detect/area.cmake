# The view and scan tests ask the farm emulator's plug-in registry.
target_link_libraries(test_detect PRIVATE pmf_httplib)
add_dependencies(test_detect farm-emulator)
# Tests that run processes named like a DCC share a lock with the
# submission tests that run a real Blender.
set(PMF_LOCKED_TESTS "*RunningPrograms*")
set(PMF_LOCKED_RESOURCE dcc_process)
