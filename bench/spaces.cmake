add_executable(spaces_plan ${CMAKE_CURRENT_LIST_DIR}/spaces_plan.cpp)
target_link_libraries(spaces_plan PRIVATE pmf_core pmf_warnings)
