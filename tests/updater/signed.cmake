# `updater_signed`: the real application built with two test release keys instead of the
# built-in setting (one compile of the keys file, one link), for the signed-release runs of
# SignedReleaseEndToEndTest. The key pairs are made here, once per build folder, with openssl;
# their private halves stay in the build folder and sign the test releases.
if(WIN32)
  updater_leave_out_on_windows(updater_signed_e2e_test "drives the Linux window with X tools (xdotool, import)")
  return()
endif()
set(UPDATER_TEST_KEYS_DIR ${CMAKE_BINARY_DIR}/test-release-keys)
file(MAKE_DIRECTORY ${UPDATER_TEST_KEYS_DIR})
set(UPDATER_TEST_PUBLIC_KEYS "")
foreach(n 1 2)
  set(private ${UPDATER_TEST_KEYS_DIR}/key${n}.pem)
  if(NOT EXISTS ${private})
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${private}
                    RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "openssl could not make a test release key: ${error}")
    endif()
  endif()
  # The public key's DER form is a fixed 12-byte header and the 32 key bytes; 12 bytes are 16
  # base64 characters, so the last 44 characters of its base64 are the key's own base64.
  execute_process(COMMAND openssl pkey -in ${private} -pubout -outform DER
                  COMMAND openssl base64 -A
                  OUTPUT_VARIABLE der_base64 RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(SUBSTRING "${der_base64}" 0 16 header)
  if(NOT result EQUAL 0 OR NOT header STREQUAL "MCowBQYDK2VwAyEA")
    message(FATAL_ERROR "openssl gave no Ed25519 public key for ${private}")
  endif()
  string(SUBSTRING "${der_base64}" 16 44 public_key)
  list(APPEND UPDATER_TEST_PUBLIC_KEYS ${public_key})
endforeach()

updater_add_release_keys(velmora_release_keys_test "${UPDATER_TEST_PUBLIC_KEYS}")
updater_add_executable(updater_signed velmora_release_keys_test)
set_target_properties(updater_signed PROPERTIES OUTPUT_NAME updater_signed
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

updater_add_binary_test(updater_signed_e2e_test BINARY updater_signed BINARY_DEFINE UPDATER_SIGNED_BINARY
  TIMEOUT 300 SOURCES ${CMAKE_CURRENT_LIST_DIR}/SignedReleaseEndToEndTest.cpp LIBS velmora_updatemanager
  DEFINES TEST_KEYS_DIR="${UPDATER_TEST_KEYS_DIR}")
