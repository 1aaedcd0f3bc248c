#!/usr/bin/env bash
# Builds the libraries and tests with sanitizers and runs the non-GUI tests in each build:
#   build-asan  -DUPDATER_SANITIZE=address  (AddressSanitizer + LeakSanitizer + UBSan)
#   build-tsan  -DUPDATER_SANITIZE=thread   (ThreadSanitizer)
# The JUCE application is left out of both builds (its tests need the GUI build).
# Settings (environment):
#   SANITIZERS   which builds to run, default "address thread"
#   CTEST_ARGS   extra ctest arguments, for example "-R manager_tests" to run one program
#   TARGETS      build only these targets (default: everything in the build)
#   JOBS         parallel build jobs, default 2
# Exits non-zero when a build fails, a test fails or a sanitizer reports a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
SANITIZERS=${SANITIZERS:-"address thread"}
JOBS=${JOBS:-2}

# Every finding ends the test process with an error; leaks are reported at exit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-"detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1"}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-"print_stacktrace=1:halt_on_error=1"}
export TSAN_OPTIONS=${TSAN_OPTIONS:-"halt_on_error=1:second_deadlock_stack=1"}

status=0
for sanitizer in $SANITIZERS; do
  case "$sanitizer" in
    address) dir="$root/build-asan" ;;
    thread) dir="$root/build-tsan" ;;
    *) echo "sanitize: unknown sanitizer '$sanitizer'" >&2; exit 2 ;;
  esac
  echo "sanitize: $sanitizer build in $dir"
  start=$(date +%s)
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DUPDATER_SANITIZE="$sanitizer" -DUPDATER_BUILD_APP=OFF -DUPDATER_WERROR=ON >/dev/null
  if [ -n "${TARGETS:-}" ]; then
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$JOBS" --target $TARGETS
  else
    cmake --build "$dir" -j "$JOBS"
  fi
  # shellcheck disable=SC2086
  if ! (cd "$dir" && ctest --output-on-failure -j "$JOBS" -LE gui ${CTEST_ARGS:-}); then
    status=1
  fi
  echo "sanitize: $sanitizer done in $(( $(date +%s) - start )) s"
done
exit $status
