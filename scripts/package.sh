#!/usr/bin/env bash
# Builds the Debian package of the updater with CPack into build/ (or $BUILD_DIR):
# updater_<version>_<arch>.deb with the binary (stripped), its message catalogs, its manual page,
# the README, the copyright file and the changelog. The package's name, maintainer and copyright
# file and the updater's default server are CMake settings (see the README); a build that sets
# no server of its own is told here that its default is a placeholder.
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
server=$(sed -n 's/^UPDATER_DEFAULT_RESOURCES_SERVER:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
case "$server" in
  *example.com*)
    echo "package: the updater's default server is the placeholder '$server';" \
      "set -DUPDATER_DEFAULT_RESOURCES_SERVER=https://<your server> for a package to ship" >&2 ;;
esac
name=$(sed -n 's/^UPDATER_PACKAGE_NAME:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
rm -f "$BUILD_DIR/${name:-updater}"_*.deb
cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$BUILD_DIR"
deb=$(ls -1 "$BUILD_DIR/${name:-updater}"_*.deb)
echo "$deb"
# Debian's own package checks, when installed: an error stops the script.
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb"
fi
