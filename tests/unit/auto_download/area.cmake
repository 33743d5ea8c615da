# Labelled with the realtime tests it was kept under.
set(PMF_AREA_LABEL realtime)
# The auto-download tests run against the farm emulator.
target_link_libraries(test_auto_download PRIVATE pmf_httplib)
add_dependencies(test_auto_download farm-emulator)
