# The HTTP client's header readers (no server needed).
updater_add_test(http_header_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/HttpHeaderParsingTest.cpp
  LIBS velmora_updatemanager)
