# Integration tests of the update manager: real test server, real downloads, real installer
# programs on the install thread.
updater_add_test(manager_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ManagerFixture.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ManagerProcessingTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ManagerStateMachineTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ManagerLifecycleTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ManagerScannerTest.cpp
  LIBS velmora_updatemanager)
