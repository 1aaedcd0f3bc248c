updater_add_test(release_signature_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ReleaseSignatureTest.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ReleaseSigner.cpp
  LIBS velmora_updatemanager OpenSSL::Crypto)
target_compile_definitions(release_signature_tests PRIVATE PUBLISH_TOOL="${CMAKE_SOURCE_DIR}/tools/publish.py")
