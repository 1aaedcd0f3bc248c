updater_add_test(version_sources_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/FileVersionTest.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RegistryTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/../scanner/PeImageWriter.cpp
  LIBS velmora_platform)
target_include_directories(version_sources_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../scanner)
