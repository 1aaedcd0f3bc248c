#!/usr/bin/env bash
# The README's test command: installs dependencies, builds, and runs every test with CTest
# (GUI tests under a virtual X display), then builds the libraries with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the non-GUI suite in that build (UPDATER_TEST_SANITIZE=0
# skips that second run). Exits non-zero when any test fails or a sanitizer reports a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
scripts/build.sh -DUPDATER_WERROR=ON "$@"
status=0
(
  cd "$BUILD_DIR"
  if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j 2 ${CTEST_ARGS:-}
  fi
  exec ctest --output-on-failure -j 2 ${CTEST_ARGS:-}
) || status=$?
if [ "${UPDATER_TEST_SANITIZE:-1}" != 0 ]; then
  SANITIZERS=address scripts/sanitize.sh || status=1
fi
exit $status
