updater_add_test(description_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ProductDescriptionTest.cpp
  LIBS velmora_updatemanager)
