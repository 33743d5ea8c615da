# The updater's tests sign and pack their own packages.
target_link_libraries(test_shell PRIVATE PkgConfig::SODIUM PkgConfig::LIBZIP)
# The update check runs against the farm emulator.
add_dependencies(test_shell farm-emulator)
