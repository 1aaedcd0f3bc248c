#!/usr/bin/env bash
# The README's test command: installs dependencies, builds, and runs every test with CTest
# (GUI tests under a virtual X display). Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
scripts/build.sh -DUPDATER_WERROR=ON "$@"
cd "$BUILD_DIR"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j 2 ${CTEST_ARGS:-}
fi
exec ctest --output-on-failure -j 2 ${CTEST_ARGS:-}
