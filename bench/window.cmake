# The real window under Xvfb during a large run (needs the drag source of the window tests).
if(TARGET pmf_shell_gtk AND TARGET pmf-test-drag-source AND XVFB_RUN AND DBUS_RUN_SESSION)
  add_executable(window_responsiveness ${CMAKE_CURRENT_LIST_DIR}/window_responsiveness.cpp)
  target_link_libraries(window_responsiveness PRIVATE pmf_shell_gtk pmf_test_support pmf_warnings GTest::gtest
    PkgConfig::PMF_GTK)
  target_include_directories(window_responsiveness PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(window_responsiveness PRIVATE
    PMF_TEST_DRAG_SOURCE="$<TARGET_FILE:pmf-test-drag-source>" PMF_XVFB_RUN="${XVFB_RUN}"
    PMF_DBUS_RUN_SESSION="${DBUS_RUN_SESSION}")
  add_dependencies(window_responsiveness pmf-test-drag-source farm-emulator)
endif()
