updater_add_test(scanner_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/VersionFinderTest.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ScannerTest.cpp
  LIBS velmora_scanner)
