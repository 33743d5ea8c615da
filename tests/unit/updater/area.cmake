# Labelled with the shell tests it was kept beside.
set(PMF_AREA_LABEL shell)
# The updater's tests sign and pack their own packages.
target_link_libraries(test_updater PRIVATE PkgConfig::SODIUM PkgConfig::LIBZIP)
# The update check runs against the farm emulator.
add_dependencies(test_updater farm-emulator)
