add_executable(transfers_recorder_load ${CMAKE_CURRENT_LIST_DIR}/transfers_recorder_load.cpp)
target_link_libraries(transfers_recorder_load PRIVATE pmf_core pmf_warnings)
add_executable(folder_walk ${CMAKE_CURRENT_LIST_DIR}/folder_walk.cpp)
target_link_libraries(folder_walk PRIVATE pmf_core pmf_warnings)
# What the start's database check adds to the context's start.
add_executable(start_check ${CMAKE_CURRENT_LIST_DIR}/start_check.cpp)
target_link_libraries(start_check PRIVATE pmf_core pmf_warnings)
