#!/usr/bin/env bash
# Delta-update benchmark: the real `updater` (console mode, HOME and the XDG folders in a
# temporary folder) updating a product whose earlier release it installed and kept, once through
# the release's patch (a delta update) and once with the whole release (a full update), side by
# side, for each of:
#   - synthetic releases of BENCH_SIZES_MB (default 256 and 1024 MiB): a small installer script
#     and random bytes; the new version rewrites about 1 % of the old one in scattered places and
#     inserts a few small blocks (bench/delta_versions.py);
#   - a ZIP archive of a product folder (the `updater` binary, its message catalogs, the README)
#     at two versions: the binary built as BUILD_DIR builds it, and built again with another
#     default resources server (one setting: a string constant of another length, so code and data
#     move as after a small source change), both stripped as a product ships them; once deflated
#     (zip's default, row "zip") and once stored (zip -0, row "zip0").
# The releases are published by tools/publish.py (the new one with --delta-from the old one) and
# served by nginx on 127.0.0.1, directly and on a second port limited to BENCH_RATE (default
# 12500k bytes/s, 100 Mbit/s) by nginx's limit_rate. Before each delta update the old release is
# installed by a full update (not measured), so that it is the product's base; then, and before
# every other measured run, the page cache is brought to the same state. Prints one Markdown
# table, measure | delta | reference | ratio | goal:
#   - bytes served (nginx's $bytes_sent of every request of the update) for the delta update and
#     for the full update;
#   - whole-update wall time, delta against full, on the loopback (medians of BENCH_RUNS
#     alternating pairs) and on the limited link (BENCH_SLOW_RUNS pairs);
#   - the patch applied alone (bench/patch_bench: the decoder as the downloader runs it, MD5 and
#     SHA-256 taken in the same pass) against `zstd -d --patch-from --long=31` on the same files;
#   - peak resident memory (/usr/bin/time) and peak anonymous memory (RssAnon sampled every 10 ms
#     by bench/memory_sampler.py, which starts the timed update) of the delta and of the full
#     update;
#   - the time tools/publish.py takes to write the patch;
#   - the load average before and after.
# Settings (environment): BUILD_DIR (default build; updater and patch_bench are built there),
# BENCH_RUNS (default 3), BENCH_SLOW_RUNS (default 1), BENCH_SIZES_MB (default "256 1024"),
# BENCH_RATE (default 12500k), BENCH_ZIP (default 1; 0 leaves the ZIP out), BENCH_ZIP_BINARIES
# ("OLD NEW": two updater binaries to package instead of building the second; the other build goes
# to <BUILD_DIR>-bench-zip and is kept for the next run), BENCH_PREPARE (default 1; 0 leaves the
# page cache as each run finds it).
set -euo pipefail
SELF=$(readlink -f "$0")
cd "$(dirname "$SELF")/.."

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
BUILD_DIR=${BUILD_DIR:-build}
RUNS=${BENCH_RUNS:-3}
SLOW_RUNS=${BENCH_SLOW_RUNS:-1}
SIZES=${BENCH_SIZES_MB:-"256 1024"}
RATE=${BENCH_RATE:-12500k}
ZIP=${BENCH_ZIP:-1}
NGINX=/usr/sbin/nginx

for tool in python3 zstd zip strip; do
  command -v "$tool" >/dev/null || NEED_DEPS=1
done
if [ ! -x "$NGINX" ] || [ ! -x /usr/bin/time ] || [ -n "${NEED_DEPS:-}" ]; then
  scripts/install-deps.sh
fi
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target updater patch_bench >/dev/null
UPDATER=$(readlink -f "$BUILD_DIR/updater/updater")
PATCH_BENCH=$(readlink -f "$BUILD_DIR/bench/patch_bench")
REVISION=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)

source bench/common.sh
bench_make_work delta-update-bench
cleanup() {
  bench_stop_nginx
  rm -rf "$WORK"
}
trap cleanup EXIT
RESULTS="$WORK/results.txt"
: > "$RESULTS"
fail() { echo "delta_update_bench: $*" >&2; exit 1; }

PORT=$(bench_free_port)
SLOW_PORT=$(bench_free_port)
while [ "$SLOW_PORT" = "$PORT" ]; do SLOW_PORT=$(bench_free_port); done
URL="http://127.0.0.1:$PORT"

# --- releases ------------------------------------------------------------------------------------
# The installer script both synthetic versions start with: it marks the installation and ends
# before the random bytes that follow it.
printf '#!/bin/sh\ntouch %s/installed\nexit 0\n' "$WORK" > "$WORK/tmp/header"

# Publishes product $1 at two versions: $2 (old, channel "seed": what the machine installs first)
# and $3 (new, "latest", with a patch from $2), then derives product $1-SLOW whose answers name
# the rate-limited port. Appends "row publish seconds" to RESULTS.
publish_pair() {
  local sku=$1 old=$2 new=$3 row=$4 t0 t1
  python3 tools/publish.py --out "$WORK/www" --sku "$sku" --version 1.0.0.0 --channel seed --base-url "$URL" \
    "$old" >/dev/null
  t0=$(date +%s.%N)
  python3 tools/publish.py --out "$WORK/www" --sku "$sku" --version 2.0.0.0 --base-url "$URL" \
    --delta-from "$old" "$new" >/dev/null
  t1=$(date +%s.%N)
  echo "$row publish $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')" >>"$RESULTS"
  python3 - "$WORK/www" "$sku" "$PORT" "$SLOW_PORT" <<'PY'
import json, os, sys
www, sku, port, slow = sys.argv[1:5]
for channel in ("seed", "latest"):
    with open(os.path.join(www, "api/resources/soft", sku, "windows", channel)) as f:
        text = f.read()
    if channel == "latest":
        text = text.replace(f"http://127.0.0.1:{port}/", f"http://127.0.0.1:{slow}/")
    answer = json.loads(text)
    for item in answer["resources"]:
        item["product_sku"] = sku + "-SLOW"
    folder = os.path.join(www, "api/resources/soft", sku + "-SLOW", "windows")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, channel), "w") as f:
        json.dump(answer, f)
PY
}

# The product of a row: DELTA<size>, DELTAZIP or DELTAZIP0.
sku_of() { case $1 in zip*) echo "DELTA${1^^}" ;; *) echo "DELTA$1" ;; esac; }
# The new version's file of a row.
new_file_of() { case $1 in zip*) echo "$WORK/tmp/product-new-$1.zip" ;; *) echo "$WORK/tmp/new-$1.sh" ;; esac; }

ROWS=""
for size in $SIZES; do
  echo "Preparing two versions of a ${size} MiB release and its patch..."
  python3 bench/delta_versions.py "$WORK/tmp/old-$size.sh" "$WORK/tmp/new-$size.sh" "$size" "$WORK/tmp/header"
  publish_pair "$(sku_of "$size")" "$WORK/tmp/old-$size.sh" "$WORK/tmp/new-$size.sh" "$size"
  ROWS="$ROWS $size"
done

if [ "$ZIP" = 1 ]; then
  if [ -n "${BENCH_ZIP_BINARIES:-}" ]; then
    read -r ZIP_OLD ZIP_NEW <<<"$BENCH_ZIP_BINARIES"
  else
    # Built next to BUILD_DIR with the same settings, so the compiler cache serves all but the
    # few files the setting reaches.
    ZIP_BUILD="$(readlink -f "$BUILD_DIR")-bench-zip"
    echo "Building the second version of the updater in $ZIP_BUILD..."
    cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt"; }
    cmake -S . -B "$ZIP_BUILD" -G Ninja -DCMAKE_BUILD_TYPE="$(cache_value CMAKE_BUILD_TYPE)" \
      -DUPDATER_WERROR="$(cache_value UPDATER_WERROR)" -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF \
      -DUPDATER_DEFAULT_RESOURCES_SERVER=https://updates.velmora.example >/dev/null
    cmake --build "$ZIP_BUILD" -j "${JOBS:-2}" --target updater >/dev/null
    ZIP_OLD=$UPDATER
    ZIP_NEW="$ZIP_BUILD/updater/updater"
  fi
  echo "Packaging the product folder at both versions..."
  for version in old new; do
    folder="$WORK/tmp/product-$version/Product"
    mkdir -p "$folder/bin"
    binary=$([ "$version" = old ] && echo "$ZIP_OLD" || echo "$ZIP_NEW")
    strip -o "$folder/bin/updater" "$binary"
    cp -r "$BUILD_DIR/share" "$folder/" 2>/dev/null || true
    cp README.md "$folder/"
    (cd "$WORK/tmp/product-$version" && zip -q -r -X "$WORK/tmp/product-$version-zip.zip" Product &&
      zip -q -r -X -0 "$WORK/tmp/product-$version-zip0.zip" Product)
  done
  for row in zip zip0; do
    publish_pair "$(sku_of $row)" "$WORK/tmp/product-old-$row.zip" "$WORK/tmp/product-new-$row.zip" "$row"
    ROWS="$ROWS $row"
  done
fi

bench_start_nginx "$PORT" "/api/resources/soft/$(sku_of "${ROWS##* }")/windows/latest" "" "$SLOW_PORT" "$RATE"

# --- one update ---------------------------------------------------------------------------------
# One update of product $2 (row $1) by the updater, $3 = delta or full. A delta update starts from
# a machine that installed the old release (a full update of channel "seed", not measured); a full
# one from a fresh machine. Appends "row kind wall rss_kib anon_kib bytes" to RESULTS ($4 = link).
# The same page-cache state before every measured run, as in whole_update_bench.sh: as much memory
# as the release takes has just been written and freed. On this kind of virtual machine, pages
# freed a while ago cost several times as much to fill again as pages freed just now, so without it
# a delta update (right after the old release's installation) and a full update (right after the
# last run's files were deleted) would start from different states. $1 = the file the run makes.
prepare() {
  bench_prepare_pages "$WORK/tmp" $(( $(stat -c %s "$1") / 1048576 + 1 ))
}

run_update() {
  local row=$1 sku=$2 kind=$3 link=$4 home="$WORK/home" env_words wall rss anon bytes
  env_words=$(bench_updater_env "$home")
  # shellcheck disable=SC2086
  if [ "$kind" = delta ]; then
    env $env_words "$UPDATER" --no-window --server "$URL" --product-sku "$sku" --channel seed >/dev/null 2>&1 ||
      fail "the old release of $sku did not install"
    [ -s "$home/.cache/updater/releases/$sku/base" ] || fail "no base kept for $sku"
  fi
  rm -rf "$WORK/installed" "$home/Downloads"
  prepare "$(new_file_of "$row")"
  : > "$WORK/access.log"
  # shellcheck disable=SC2086
  env $env_words UPDATER_LOG_LEVEL=info python3 bench/memory_sampler.py "$WORK/memory.txt" \
    /usr/bin/time -f "%e %M" -o "$WORK/time.txt" \
    "$UPDATER" --no-window --server "$URL" --product-sku "$sku" -- /bin/true >"$WORK/out.txt" 2>"$WORK/err.txt" ||
    { tail -20 "$WORK/err.txt" >&2; fail "the updater failed ($row $kind $link)"; }
  if [[ $row == zip* ]]; then
    # Unpacked into a new folder of its own beside the archive, named after it.
    unpacked=("$home"/Downloads/*/Product/bin/updater)
    [ -x "${unpacked[0]}" ] || { tail -20 "$WORK/err.txt" >&2; fail "nothing unpacked ($row)"; }
  else
    [ -e "$WORK/installed" ] || { tail -20 "$WORK/err.txt" >&2; fail "nothing installed ($row)"; }
  fi
  if [ "$kind" = delta ]; then
    grep -q "Delta update for $sku:" "$WORK/err.txt" || fail "no delta update ($row $link)"
    ! grep -q "Delta update for $sku failed" "$WORK/err.txt" || { grep "failed (" "$WORK/err.txt" >&2; fail "the delta update fell back ($row)"; }
  fi
  read -r wall rss <"$WORK/time.txt"
  read -r _ anon <"$WORK/memory.txt"
  bytes=$(awk '{ s += $4 } END { printf "%d", s }' "$WORK/access.log")
  echo "$row $kind-$link $wall $rss $anon $bytes" >>"$RESULTS"
  rm -rf "$home"
  sync
}

# The patch applied alone, by patch_bench and by zstd, on row $1's files. Appends "row apply-ours
# seconds anon_kib" and "row apply-zstd seconds -".
run_apply() {
  local row=$1 old new patch size seconds anon
  case $row in
    zip*) old="$WORK/tmp/product-old-$row.zip" ;;
    *) old="$WORK/tmp/old-$row.sh" ;;
  esac
  new=$(new_file_of "$row")
  patch=$(ls "$WORK/www/files/$(sku_of "$row")/2.0.0.0/"*.zst)
  size=$(stat -c %s "$new")
  prepare "$new"
  "$PATCH_BENCH" "$old" "$patch" "$WORK/tmp/applied" "$size" >"$WORK/apply.txt" || fail "patch_bench failed ($row)"
  seconds=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$WORK/apply.txt")
  anon=$(sed -n 's/.*anon_kb=\([0-9]*\).*/\1/p' "$WORK/apply.txt")
  cmp -s "$WORK/tmp/applied" "$new" || fail "patch_bench made other bytes ($row)"
  echo "$row apply-ours $seconds $anon" >>"$RESULTS"
  rm -f "$WORK/tmp/applied"
  prepare "$new"
  /usr/bin/time -f "%e" -o "$WORK/time.txt" zstd -q -f -d --long=31 --patch-from="$old" "$patch" -o "$WORK/tmp/applied" ||
    fail "zstd -d failed ($row)"
  echo "$row apply-zstd $(cat "$WORK/time.txt") -" >>"$RESULTS"
  rm -f "$WORK/tmp/applied"
  sync
}


for row in $ROWS; do
  sku=$(sku_of "$row")
  echo "Measuring $row: $RUNS alternating pairs on the loopback, $SLOW_RUNS at $RATE bytes/s, the patch alone..."
  for run in $(seq "$RUNS"); do
    if (( run % 2 )); then
      run_update "$row" "$sku" delta fast; run_update "$row" "$sku" full fast
      run_apply "$row"
    else
      run_update "$row" "$sku" full fast; run_update "$row" "$sku" delta fast
      run_apply "$row"
    fi
  done
  for run in $(seq "$SLOW_RUNS"); do
    if (( run % 2 )); then
      run_update "$row" "$sku-SLOW" delta slow; run_update "$row" "$sku-SLOW" full slow
    else
      run_update "$row" "$sku-SLOW" full slow; run_update "$row" "$sku-SLOW" delta slow
    fi
  done
done

python3 - "$RESULTS" "$RUNS" "$SLOW_RUNS" "$RATE" "$LOAD_BEFORE" "$(cut -d' ' -f1-3 /proc/loadavg)" "$REVISION" \
  "$ROWS" <<'PY'
import statistics, sys
results, runs, slow_runs, rate, load0, load1, revision, rows = sys.argv[1:9]
data = {}
for line in open(results):
    parts = line.split()
    data.setdefault((parts[0], parts[1]), []).append(parts[2:])

def med(row, kind, index):
    values = [float(v[index]) for v in data.get((row, kind), []) if v[index] != "-"]
    return statistics.median(values) if values else float("nan")

def verdict(ok):
    return "met" if ok else "NOT met"

def mib(kib):
    return f"{kib / 1024:.1f} MiB"

table = []
for row in rows.split():
    names = {"zip": "ZIP (deflated) of the product folder", "zip0": "ZIP (stored) of the product folder"}
    name = names.get(row, f"{row} MiB release, 1 % changed")
    synthetic = row not in names
    delta_bytes, full_bytes = med(row, "delta-fast", 3), med(row, "full-fast", 3)
    share = delta_bytes / full_bytes
    table.append((f"bytes served, {name}", f"{delta_bytes / 1048576:.2f} MiB", f"{full_bytes / 1048576:.2f} MiB (full)",
                  f"{share * 100:.2f} %", f"<= 3 % ({verdict(share <= 0.03)})" if synthetic else "-"))
    fast_delta, fast_full = med(row, "delta-fast", 0), med(row, "full-fast", 0)
    table.append((f"whole update, loopback, {name}", f"{fast_delta:.2f} s", f"{fast_full:.2f} s (full)",
                  f"{fast_delta / fast_full:.2f}", f"<= 1.5 ({verdict(fast_delta / fast_full <= 1.5)})"))
    slow_delta, slow_full = med(row, "delta-slow", 0), med(row, "full-slow", 0)
    table.append((f"whole update, {rate}/s link, {name}", f"{slow_delta:.2f} s", f"{slow_full:.2f} s (full)",
                  f"{slow_full / slow_delta:.1f}x faster", f">= 10x ({verdict(slow_full / slow_delta >= 10)})"))
    ours, floor = med(row, "apply-ours", 0), med(row, "apply-zstd", 0)
    table.append((f"patch applied alone (MD5 + SHA-256 taken), {name}", f"{ours:.2f} s",
                  f"{floor:.2f} s (zstd -d --patch-from)", f"{ours / floor:.2f}", f"<= 1.2 ({verdict(ours / floor <= 1.2)})"))
    table.append((f"peak RSS, {name}", mib(med(row, "delta-fast", 1)), mib(med(row, "full-fast", 1)) + " (full)", "-", "-"))
    anon = med(row, "delta-fast", 2)
    goal = f"<= 64 MiB ({verdict(anon <= 64 * 1024)})" if row == "1024" else "-"
    table.append((f"peak RssAnon, {name}", mib(anon), mib(med(row, "full-fast", 2)) + " (full)", "-", goal))
    table.append((f"peak RssAnon, patch applied alone, {name}", mib(med(row, "apply-ours", 1)), "-", "-", "-"))
    table.append((f"publishing the patch (tools/publish.py --delta-from), {name}", f"{med(row, 'publish', 0):.1f} s",
                  "-", "-", "-"))
table.append(("load average (1, 5, 15 min) before / after", f"{load0} / {load1}", "-", "-", "-"))

print()
print(f"Delta against full updates from nginx on 127.0.0.1 (revision {revision}): medians of {runs} alternating "
      f"pairs on the loopback and {slow_runs} at {rate} bytes/s.")
print()
print("| measure | delta | reference | ratio | goal |")
print("|---|---|---|---|---|")
for r in table:
    print("| " + " | ".join(r) + " |")
PY
