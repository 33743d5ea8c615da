# Labelled `submit`, as before the folder took the area's name.
set(PMF_AREA_LABEL submit)
# The submission tests run against the farm emulator and the interpreters'
# stand-in, and read the stand-in Python modules from the source tree.
target_link_libraries(test_submission PRIVATE pmf_httplib)
add_dependencies(test_submission farm-emulator fake-interpreter)
target_compile_definitions(test_submission PRIVATE PMF_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# Tests that run a program named like a DCC (the stand-in interpreter under
# the programs' names, or the real Blender) hold the lock of the tests that
# install for a DCC that must not run meanwhile.
set(PMF_LOCKED_TESTS "EnumScripts.*:Pipeline.RoadsWithoutAManifest:Pipeline.RealBlender*")
set(PMF_LOCKED_RESOURCE dcc_process)
# The quit test ends the application as a pmf-harness serve child.
if(TARGET pmf-harness)
  add_dependencies(test_submission pmf-harness)
endif()
