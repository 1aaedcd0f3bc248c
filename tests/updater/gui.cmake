# The panel and the look and feel, rendered into images (needs fonts; runs under Xvfb in the
# test command when no display is set, though no window is opened).
updater_add_test(updater_gui_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UpdaterPanelTest.cpp
  LIBS velmora_updater_ui)
