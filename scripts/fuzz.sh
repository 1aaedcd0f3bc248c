#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, -DUPDATER_BUILD_FUZZ=ON) and runs each one
# after the other for a bounded time on a scratch copy of its seed corpus (fuzz/corpus/<name>/;
# the committed seeds never grow). Prints one line per target and exits non-zero when a build
# fails or any target finds a crash, a leak, a time-out or an out-of-memory input; the inputs
# that did are copied to $BUILD_DIR/findings/<name>/ and can be replayed with
#   $BUILD_DIR/fuzz/<name>_fuzzer <input file>
# Settings (environment):
#   FUZZ_SECONDS   seconds per target, default 60
#   FUZZ_TARGETS   names to run, default all (resources_answer http_headers confirm_file
#                  scanner_definition pe_version wine_registry chunked_body zip_extract
#                  patch_decode)
#   FUZZ_ARGS      extra libFuzzer arguments, for example "-max_len=65536"
#   FUZZ_WORK      scratch folder (default: a new temporary one, removed at the end)
#   BUILD_DIR      build folder, default build-fuzz;  JOBS  parallel build jobs, default 2
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD_DIR=${BUILD_DIR:-build-fuzz}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$root/$BUILD_DIR" ;; esac
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
FUZZ_TARGETS=${FUZZ_TARGETS:-"resources_answer http_headers confirm_file scanner_definition pe_version wine_registry chunked_body zip_extract patch_decode"}
JOBS=${JOBS:-2}

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool not found (scripts/install-deps.sh installs it)" >&2; exit 2; }
done

cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DUPDATER_BUILD_APP=OFF -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF \
      -DUPDATER_BUILD_FUZZ=ON -DUPDATER_SANITIZE=fuzzer >/dev/null
build_targets=""
for name in $FUZZ_TARGETS; do build_targets="$build_targets ${name}_fuzzer"; done
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "$JOBS" --target $build_targets

if [ -n "${FUZZ_WORK:-}" ]; then
  work=$FUZZ_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-fuzz-run.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

# Findings abort at once with a stack; leaks count (libFuzzer checks them per input).
export ASAN_OPTIONS=${ASAN_OPTIONS:-"detect_leaks=1:abort_on_error=0:symbolize=1"}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-"print_stacktrace=1:halt_on_error=1"}

status=0
summary=()
for name in $FUZZ_TARGETS; do
  binary="$BUILD_DIR/fuzz/${name}_fuzzer"
  dir="$work/$name"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -r "$root/fuzz/corpus/$name/." "$dir/corpus/"
  fi
  echo "fuzz: $name for $FUZZ_SECONDS s (log: $dir/log.txt)"
  set +e
  # shellcheck disable=SC2086
  (cd "$dir" && TMPDIR="$dir/tmp" "$binary" -max_total_time="$FUZZ_SECONDS" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" ${FUZZ_ARGS:-} corpus >"$dir/log.txt" 2>&1)
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log.txt" | tail -1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/log.txt" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corpus=$(sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\).*/\1/p' <<<"$done_line")
  result=ok
  if [ "$rc" -ne 0 ] || ls "$dir/artifacts/" | grep -q .; then
    result="FAILED (exit $rc)"
    status=1
    mkdir -p "$BUILD_DIR/findings/$name"
    cp "$dir/artifacts/"* "$BUILD_DIR/findings/$name/" 2>/dev/null || true
    cp "$dir/log.txt" "$BUILD_DIR/findings/$name/log.txt"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$dir/log.txt" | head -5 || true
    echo "fuzz: $name inputs and log kept in $BUILD_DIR/findings/$name/"
  fi
  line=$(printf '%-20s %6s s  %10s runs  %8s execs/s  cov %-6s ft %-6s corpus %-12s %s' "$name" "$FUZZ_SECONDS" \
         "${runs:-?}" "$(( ${runs:-0} / (FUZZ_SECONDS > 0 ? FUZZ_SECONDS : 1) ))" "${cov:-?}" "${ft:-?}" \
         "${corpus:-?}" "$result")
  echo "$line"
  summary+=("$line")
done

echo
echo "fuzz: summary"
printf '%s\n' "${summary[@]}"
exit $status
