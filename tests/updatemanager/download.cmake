# Downloads: the background downloader against the in-process HTTP server.
updater_add_test(download_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DownloadTest.cpp
  LIBS velmora_updatemanager)
