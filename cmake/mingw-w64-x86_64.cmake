# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, so std::thread and
# std::mutex work) and the static libraries scripts/windows-deps.sh builds:
#   scripts/windows-deps.sh
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake
# Programs run under Wine (CTest's emulator). Nothing from the Linux system's include or library
# folders is searched: only MinGW's own sysroot and the dependency cache.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(UPDATER_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${UPDATER_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${UPDATER_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${UPDATER_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${UPDATER_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${UPDATER_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# The dependency cache: one prefix per library and version; current.cmake names the ones the
# last run of scripts/windows-deps.sh built or reused (UPDATER_WINDOWS_DEPS_PREFIXES).
if(DEFINED ENV{UPDATER_WINDOWS_DEPS_DIR})
  set(UPDATER_WINDOWS_DEPS_DIR "$ENV{UPDATER_WINDOWS_DEPS_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(UPDATER_WINDOWS_DEPS_DIR "$ENV{XDG_CACHE_HOME}/updater-windows-deps")
else()
  set(UPDATER_WINDOWS_DEPS_DIR "$ENV{HOME}/.cache/updater-windows-deps")
endif()
include("${UPDATER_WINDOWS_DEPS_DIR}/current.cmake" OPTIONAL)

set(CMAKE_FIND_ROOT_PATH /usr/${UPDATER_MINGW_TRIPLET} ${UPDATER_WINDOWS_DEPS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Poco's message files are compiled with the GNU counterpart of Microsoft's message compiler.
find_program(CMAKE_MC_COMPILER ${UPDATER_MINGW_TRIPLET}-windmc REQUIRED)
# Static libraries only: one executable that needs no DLL of ours.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_LIBS ON)

# The emulator for try_run and for projects other than this one; this project's CMakeLists
# replaces it with a wrapper that gives every run the build tree's own Wine prefix.
find_program(UPDATER_WINE NAMES wine wine64)
if(UPDATER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATER_WINE})
endif()
