# The window's and the console's shared logic (UpdateFlow), the console's output (ConsoleView),
# the command line, the check mode's report and the health window's watch of real children:
# plain C++, no GUI framework and no display needed.
updater_add_test(updater_flow_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UpdateFlowTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CommandLineTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CheckReportTest.cpp
          ${CMAKE_SOURCE_DIR}/updater/HealthWatch.cpp
          ${CMAKE_SOURCE_DIR}/updater/UpdateFlow.cpp ${CMAKE_SOURCE_DIR}/updater/ConsoleView.cpp
          ${CMAKE_SOURCE_DIR}/updater/CommandLine.cpp ${CMAKE_SOURCE_DIR}/updater/CheckReport.cpp
          ${CMAKE_SOURCE_DIR}/updater/Translation.cpp
  LIBS velmora_updatemanager velmora_platform
  LINUX_ONLY
    ${CMAKE_CURRENT_LIST_DIR}/ConsoleViewTest.cpp "reads the console's output through a POSIX pipe"
    ${CMAKE_CURRENT_LIST_DIR}/HealthWatchTest.cpp "crashes its products with POSIX signals and sets SIGCHLD with sigaction")
target_include_directories(updater_flow_test PRIVATE ${CMAKE_SOURCE_DIR}/updater)
target_compile_definitions(updater_flow_test PRIVATE UPDATER_APPLICATION_VERSION="${PROJECT_VERSION}"
                           UPDATER_DEFAULT_RESOURCES_SERVER="${UPDATER_DEFAULT_RESOURCES_SERVER}")
