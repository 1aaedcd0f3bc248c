# The readers of outside text that need no server of their own: HTTP header values, chunked
# bodies and the nesting-limited JSON reader (with the inputs that once overflowed the stack as fixtures).
updater_add_test(reader_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/HttpHeaderParsingTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/ChunkedBodyDecoderTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/JsonReaderTest.cpp
  LIBS velmora_updatemanager)
target_compile_definitions(reader_tests PRIVATE
  READER_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
