# Tests that run processes named like a DCC, or install for a DCC that must
# not run meanwhile, share a lock with the submission tests that run a real
# Blender.
set(PMF_LOCKED_TESTS "*RunningPrograms*:EndToEndCrash.*")
set(PMF_LOCKED_RESOURCE dcc_process)
# The registry, download, run and snapshot tests talk to the farm emulator.
target_link_libraries(test_install PRIVATE pmf_httplib)
add_dependencies(test_install farm-emulator)
# The end-to-end crash test runs the application as pmf-harness children.
if(TARGET pmf-harness)
  add_dependencies(test_install pmf-harness)
endif()
