#!/usr/bin/env bash
# The Windows leg of the tests (scripts/test.sh runs it after the Linux legs): installs the
# MinGW-w64 toolchain and Wine and builds or reuses the Windows libraries
# (scripts/windows-deps.sh), cross-builds into build-windows/ (or $WINDOWS_BUILD_DIR) and runs
# the tests with CTest under Wine, with a fresh Wine prefix and a virtual X display. Extra
# arguments go to CMake's configure step. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${WINDOWS_BUILD_DIR:-build-windows}
leg_start=$(date +%s)

scripts/windows-deps.sh
deps_end=$(date +%s)

cmake -S . -B "$BUILD_DIR" -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} -DUPDATER_WERROR=ON "$@"
cmake --build "$BUILD_DIR" -j "${JOBS:-2}"
build_end=$(date +%s)

# Each run starts from a new Wine prefix (cmake/wine-run.sh.in makes it on first use).
rm -rf "$BUILD_DIR/wine"
mkdir -p "$BUILD_DIR/wine"
status=0
(
  cd "$BUILD_DIR"
  if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j 2 ${CTEST_ARGS:-}
  fi
  exec ctest --output-on-failure -j 2 ${CTEST_ARGS:-}
) || status=$?
# The prefix's server outlives the last program by a few seconds; end it with the run.
WINEPREFIX=$PWD/$BUILD_DIR/wine/prefix wineserver -k 2>/dev/null || true
end=$(date +%s)
echo "test-windows: libraries $((deps_end - leg_start)) s, build $((build_end - deps_end)) s," \
     "tests $((end - build_end)) s, leg $((end - leg_start)) s"
exit $status
