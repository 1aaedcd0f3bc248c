updater_add_test(release_signature_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ReleaseSignatureTest.cpp
  LIBS velmora_updatemanager)
target_compile_definitions(release_signature_tests PRIVATE PUBLISH_TOOL="${CMAKE_SOURCE_DIR}/tools/publish.py")

# The build setting's own check: a malformed key stops the configure step with a clear message.
add_test(NAME ReleaseKeysSetting.MalformedKeyStopsTheConfigureStep
         COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR} -B ${CMAKE_CURRENT_BINARY_DIR}/malformed-key-config -G Ninja
                 -DUPDATER_BUILD_APP=OFF -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF
                 "-DUPDATER_RELEASE_PUBLIC_KEYS=MCowBQYDK2VwAyEA;not-a-key")
set_tests_properties(ReleaseKeysSetting.MalformedKeyStopsTheConfigureStep PROPERTIES
  LABELS unit PASS_REGULAR_EXPRESSION "'MCowBQYDK2VwAyEA' is not the base64 of a")
