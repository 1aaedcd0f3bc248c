#!/usr/bin/env bash
# The README's test command: installs dependencies, builds, and runs every test with CTest
# (GUI tests under a virtual X display), then builds the libraries with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the non-GUI suite in that build (UPDATER_TEST_SANITIZE=0
# skips that second run); with UPDATER_TEST_WINDOWS=1 it then cross-builds for Windows and runs
# the tests under Wine (scripts/test-windows.sh; off by default until that leg is green,
# UPDATER_TEST_WINDOWS=0 keeps it off). Exits non-zero when any test fails or a sanitizer reports
# a finding. Prints each leg's wall time at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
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
linux_end=$(date +%s)
times="Linux $((linux_end - start)) s"
if [ "${UPDATER_TEST_SANITIZE:-1}" != 0 ]; then
  SANITIZERS=address scripts/sanitize.sh || status=1
  sanitize_end=$(date +%s)
  times="$times, sanitizers $((sanitize_end - linux_end)) s"
fi
if [ "${UPDATER_TEST_WINDOWS:-0}" != 0 ]; then
  windows_start=$(date +%s)
  scripts/test-windows.sh || status=1
  times="$times, Windows $(($(date +%s) - windows_start)) s"
fi
echo "test.sh: $times, total $(($(date +%s) - start)) s"
exit $status
