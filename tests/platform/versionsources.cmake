# Linux: the portable readers of version resources and Wine registry files (their Windows
# counterparts are tested against the system in windows.cmake).
if(WIN32)
  return()
endif()
updater_add_test(version_sources_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/FileVersionTest.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RegistryTest.cpp
  LIBS velmora_platform)
