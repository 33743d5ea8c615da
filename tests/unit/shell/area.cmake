# The updater's tests sign and pack their own packages.
target_link_libraries(test_shell PRIVATE PkgConfig::SODIUM PkgConfig::LIBZIP)
