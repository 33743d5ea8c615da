find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
# Credential store (Secret Service) and the object-storage listing XML.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
# minisign signatures of update packages (Ed25519).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Update packages are ZIP archives.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Patterns of DCC detection (never std::regex) and Unicode lower-casing.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
