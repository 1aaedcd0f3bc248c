updater_add_test(version_sources_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/FileVersionTest.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RegistryTest.cpp
  LIBS velmora_platform)
