# Network: the test server itself, TLS set-up, the HTTP connection and the resources client,
# all against real servers on 127.0.0.1.
updater_add_test(network_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestServerTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/HttpConnectionTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/ResourcesClientTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/TlsTest.cpp
  LIBS velmora_updatemanager OpenSSL::SSL)
# Proxies from the environment: the rules as a table, and requests through a real tinyproxy.
updater_add_test(proxy_settings_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProxySettingsTest.cpp
  LIBS velmora_updatemanager)
updater_add_test(proxy_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProxyTest.cpp
  LIBS velmora_updatemanager)
