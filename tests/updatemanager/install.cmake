# Installation: installer runs, confirm files, ZIP installs, the install thread and its queues.
updater_add_test(install_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/InstallerTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ArchiveTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/InstallThreadTest.cpp
  LIBS velmora_updatemanager ZLIB::ZLIB)
