# The panel and the look and feel, rendered into images (needs fonts; runs under Xvfb in the
# test command when no display is set, though no window is opened); the window's texts in every
# language of the build's catalogs.
if(WIN32)
  updater_leave_out_on_windows(updater_gui_test "opens X servers of its own through Xlib")
  return()
endif()
updater_add_test(updater_gui_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UpdaterPanelTest.cpp ${CMAKE_CURRENT_LIST_DIR}/WindowLanguagesTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PollClockTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PrivateDisplay.cpp
  LIBS velmora_updater_ui)
# Xlib: the poll clock's test makes, on an X server of its own, the window-manager atoms a bare
# server lacks.
find_package(X11 REQUIRED)
target_link_libraries(updater_gui_test PRIVATE X11::X11)
list(JOIN UPDATER_LANGUAGES "," UPDATER_LANGUAGE_LIST)
target_compile_definitions(updater_gui_test PRIVATE
  UPDATER_BUILD_CATALOG_DIR="${UPDATER_BUILD_CATALOG_DIR}" UPDATER_LANGUAGES="${UPDATER_LANGUAGE_LIST}")
add_dependencies(updater_gui_test updater_catalogs)
