#!/usr/bin/env bash
# Builds the Debian package of the updater with CPack into build/ (or $BUILD_DIR):
# updater_<version>_<arch>.deb with the binary (stripped), its manual page and the README.
# Its dependencies are computed from the binary's shared libraries (dpkg-shlibdeps, from
# dpkg-dev). Install it with `sudo dpkg -i build/updater_*.deb` (or `sudo apt install ./...deb`).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

if ! command -v dpkg-shlibdeps >/dev/null || ! command -v cpack >/dev/null; then
  scripts/install-deps.sh
fi
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
fi
# Only the application goes into the package: build just that.
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target updater
BUILD_DIR=$(readlink -f "$BUILD_DIR")
cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$BUILD_DIR"
ls -1 "$BUILD_DIR"/updater_*.deb
