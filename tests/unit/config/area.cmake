# The config tests build their own small tables with the asset tool's library
# and check the embedded table against the folder it was built from.
target_link_libraries(test_config PRIVATE pmf_embed ZLIB::ZLIB OpenSSL::Crypto)
target_compile_definitions(test_config PRIVATE
  PMF_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PMF_EMBEDDED_DIST_DIR="${PMF_DIST_DIR}")
