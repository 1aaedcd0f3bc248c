# End-to-end tests of the real `updater` binary under X (Xvfb in the test command) and without a
# display (console mode, also in a tmux terminal): a local test server, HOME/XDG in temporary
# folders, a recorder as the product to start again, screenshots with `import`, clicks with
# `xdotool` and close requests as a window manager sends them. The tests share one display, so they never run at the
# same time as each other (RESOURCE_LOCK), while other tests may run beside them.
if(WIN32)
  updater_leave_out_on_windows(updater_e2e_test "drives the Linux window with X tools (xdotool, import) and tmux")
  return()
endif()
add_executable(updater_relaunch_recorder ${CMAKE_CURRENT_LIST_DIR}/RelaunchRecorder.cpp)
target_link_libraries(updater_relaunch_recorder PRIVATE updater_warnings)

# Xlib: what a window manager does for the user (its atoms, the close request).
find_package(X11 REQUIRED)
updater_add_binary_test(updater_e2e_test BINARY updater BINARY_DEFINE UPDATER_BINARY TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UpdaterEndToEndTest.cpp ${CMAKE_CURRENT_LIST_DIR}/UpdaterConsoleTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ReleasePolicyEndToEndTest.cpp ${CMAKE_CURRENT_LIST_DIR}/DeltaUpdateEndToEndTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/TwoUpdatersEndToEndTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/HealthWindowEndToEndTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/UserFilesEndToEndTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/WindowRequests.cpp
  LIBS X11::X11)

# The real window in German and Japanese, compared with the panel drawn in the test process from
# the build's catalogs (so the test program links the application shell and JUCE).
updater_add_binary_test(updater_language_e2e_test BINARY updater BINARY_DEFINE UPDATER_BINARY TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowLanguageEndToEndTest.cpp LIBS velmora_updater_ui
  DEFINES UPDATER_BUILD_CATALOG_DIR="${UPDATER_BUILD_CATALOG_DIR}")
