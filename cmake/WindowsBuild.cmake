# What the Windows build (cmake/mingw-w64-x86_64.cmake) sets for every target of the project.

# Static libraries only, zlib's too: the platform files put MinGW's DLL import libraries
# (libz.dll.a) first again after the toolchain file.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Wide-character Windows calls by default, the Windows 10 API, and <windows.h> without its
# min/max macros (they break std::min and std::numeric_limits<T>::max in every file).
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)
# JUCE's modules and the larger test programs have more sections than COFF's default limit.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wa,-mbig-obj>)
# One executable that needs no DLL of ours: libgcc, libstdc++ and winpthread linked statically.
add_link_options(-static -static-libgcc -static-libstdc++)

# Tests list their cases when CTest runs them (under Wine), not at build time: the build needs no
# Wine prefix, and a build without the tests run stays a plain cross build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Programs of this build run under Wine, each run with the build tree's own prefix and home folder
# (cmake/wine-run.sh.in). The folder is build-windows/wine/.
if(CMAKE_CROSSCOMPILING)
  find_program(UPDATER_WINE NAMES wine wine64 REQUIRED)
  find_program(UPDATER_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine REQUIRED)
  set(UPDATER_WINE_ROOT ${CMAKE_BINARY_DIR}/wine)
  set(UPDATER_WINEBOOT "${UPDATER_WINE} wineboot")
  file(MAKE_DIRECTORY ${UPDATER_WINE_ROOT})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
endif()

# updater_add_version_resource(<target> <file name> <description>): the Windows version resource
# (what Explorer's properties show) with the project's name, version and the given description.
set(UPDATER_COMPANY_NAME "Velmora")
set(UPDATER_PRODUCT_NAME "Updater")
function(updater_add_version_resource target file_name description)
  set(UPDATER_RC_FILE_NAME ${file_name})
  set(UPDATER_RC_DESCRIPTION ${description})
  foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
      set(UPDATER_RC_${part} 0)
    else()
      set(UPDATER_RC_${part} ${PROJECT_VERSION_${part}})
    endif()
  endforeach()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
