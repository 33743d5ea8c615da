# Labelled with the shell tests it was kept beside.
set(PMF_AREA_LABEL shell)
# The catalogue's test reads the one list it is generated from.
target_compile_definitions(test_command PRIVATE PMF_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
