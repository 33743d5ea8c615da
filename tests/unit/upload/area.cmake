# The failure table's test reads the code list, src/command/error_codes.json.
target_compile_definitions(test_upload PRIVATE PMF_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
