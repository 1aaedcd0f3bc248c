# The platform layer's Windows tests (built for Windows only; run under Wine here). Two programs
# built beside them are what the tests start and read: arguments_probe (writes back the arguments
# its command line carried) and version_probe (a program with a VERSIONINFO resource compiled by
# the resource compiler).
if(NOT WIN32)
  return()
endif()
set(windows_tests ${CMAKE_CURRENT_LIST_DIR}/windows)
add_executable(arguments_probe ${windows_tests}/ArgumentsProbe.cpp)
target_link_libraries(arguments_probe PRIVATE velmora_platform updater_warnings)
add_executable(version_probe ${windows_tests}/VersionProbe.cpp ${windows_tests}/VersionProbe.rc)
add_executable(platform_windows_tests ${windows_tests}/WindowsPlatformTest.cpp)
target_link_libraries(platform_windows_tests PRIVATE velmora_platform GTest::gtest GTest::gtest_main updater_warnings)
add_dependencies(platform_windows_tests arguments_probe version_probe)
gtest_discover_tests(platform_windows_tests DISCOVERY_TIMEOUT 120 PROPERTIES LABELS unit TIMEOUT 300)
