# End-to-end tests of the real `updater` binary under X (Xvfb in the test command) and without a
# display (console mode, also in a tmux terminal): a local test server, HOME/XDG in temporary
# folders, a recorder as the product to start again, screenshots with `import` and clicks with
# `xdotool`. The tests share one display, so they never run at the
# same time as each other (RESOURCE_LOCK), while other tests may run beside them.
add_executable(updater_relaunch_recorder ${CMAKE_CURRENT_LIST_DIR}/RelaunchRecorder.cpp)
target_link_libraries(updater_relaunch_recorder PRIVATE updater_warnings)

add_executable(updater_e2e_test ${CMAKE_CURRENT_LIST_DIR}/UpdaterEndToEndTest.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/UpdaterConsoleTest.cpp)
target_link_libraries(updater_e2e_test PRIVATE velmora_testsupport GTest::gtest updater_warnings)
target_compile_definitions(updater_e2e_test PRIVATE
  UPDATER_BINARY="$<TARGET_FILE:updater>"
  RELAUNCH_RECORDER="$<TARGET_FILE:updater_relaunch_recorder>"
  PUBLISH_TOOL="${CMAKE_SOURCE_DIR}/tools/publish.py")
add_dependencies(updater_e2e_test updater updater_relaunch_recorder)
gtest_discover_tests(updater_e2e_test DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS integration TIMEOUT 240 RESOURCE_LOCK x_display)
