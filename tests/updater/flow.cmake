# The window's and the console's shared logic (UpdateFlow) and the console's output
# (ConsoleView): plain C++, no GUI framework and no display needed.
updater_add_test(updater_flow_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UpdateFlowTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ConsoleViewTest.cpp
          ${CMAKE_SOURCE_DIR}/updater/UpdateFlow.cpp ${CMAKE_SOURCE_DIR}/updater/ConsoleView.cpp
          ${CMAKE_SOURCE_DIR}/updater/Translation.cpp
  LIBS velmora_updatemanager velmora_platform)
target_include_directories(updater_flow_test PRIVATE ${CMAKE_SOURCE_DIR}/updater)
