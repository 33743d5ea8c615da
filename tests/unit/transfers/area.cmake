# The key tests read the table of names they share with the page's tests.
target_compile_definitions(test_transfers PRIVATE PMF_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
