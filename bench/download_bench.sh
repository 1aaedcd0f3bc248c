#!/usr/bin/env bash
# Download benchmark: serves a 1 GiB file from nginx on 127.0.0.1 (started and stopped here, with
# a temporary configuration) and reports, side by side, as ratios of our time to the reference's:
#   (a) our downloader's download + size + MD5 check     against  curl -o followed by md5sum
#   (a2) the same with the SHA-256 check as well         against  curl -o, md5sum and sha256sum
#   (b) ComputeFileChecksum alone                          against  md5sum
#   (c) peak resident memory of a 1 GiB download           against  a 64 MiB download
# Times (wall and CPU) are the medians of BENCH_RUNS runs (default 5), the runs of each kind
# interleaved. BENCH_SIZE_MB changes the large file's size (default 1024). BUILD_DIR (default
# build) is where download_bench is built.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
RUNS=${BENCH_RUNS:-5}
SIZE_MB=${BENCH_SIZE_MB:-1024}
SMALL_MB=64
NGINX=/usr/sbin/nginx

if [ ! -x "$NGINX" ] || ! command -v curl >/dev/null || ! command -v python3 >/dev/null; then
  scripts/install-deps.sh
fi
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_APP=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target download_bench >/dev/null
BENCH="$PWD/$BUILD_DIR/bench/download_bench"
case "$BUILD_DIR" in /*) BENCH="$BUILD_DIR/bench/download_bench" ;; esac

source bench/common.sh
bench_make_work download-bench
cleanup() {
  bench_stop_nginx
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/dl" "$WORK/home"
export HOME="$WORK/home" XDG_STATE_HOME="$WORK/home/state"

echo "Preparing ${SIZE_MB} MiB and ${SMALL_MB} MiB files..."
head -c "${SIZE_MB}M" /dev/urandom > "$WORK/www/big.bin"
head -c "${SMALL_MB}M" /dev/urandom > "$WORK/www/small.bin"
BIG_SIZE=$(stat -c %s "$WORK/www/big.bin")
SMALL_SIZE=$(stat -c %s "$WORK/www/small.bin")
BIG_MD5=$(md5sum "$WORK/www/big.bin" | cut -d' ' -f1)
BIG_SHA=$(sha256sum "$WORK/www/big.bin" | cut -d' ' -f1)
SMALL_MD5=$(md5sum "$WORK/www/small.bin" | cut -d' ' -f1)

PORT=$(bench_free_port)
bench_start_nginx "$PORT" /small.bin
URL="http://127.0.0.1:$PORT"

field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }
# Runs a command under /usr/bin/time; prints "wall cpu" in seconds.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$WORK/time.txt" "$@" >/dev/null
  awk '{ printf "%.3f %.3f", $1, $2 + $3 }' "$WORK/time.txt"
}
add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }

echo "Measuring (medians of $RUNS)..."
curl_w=(); curl_c=(); ours_w=(); ours_c=(); md5_w=(); md5_c=(); sum_w=(); sum_c=()
curls_w=(); curls_c=(); ourss_w=(); ourss_c=()
for _ in $(seq "$RUNS"); do
  rm -f "$WORK/dl/curl.bin"
  read -r w1 c1 <<<"$(timed curl -s -o "$WORK/dl/curl.bin" "$URL/big.bin")"
  read -r w2 c2 <<<"$(timed md5sum "$WORK/dl/curl.bin")"
  [ "$(md5sum "$WORK/dl/curl.bin" | cut -d' ' -f1)" = "$BIG_MD5" ] || { echo "curl download is damaged" >&2; exit 1; }
  curl_w+=("$(add "$w1" "$w2")"); curl_c+=("$(add "$c1" "$c2")")
  rm -f "$WORK/dl/curl.bin"

  rm -f "$WORK/dl/ours.bin"
  line=$("$BENCH" download "$URL/big.bin" "$WORK/dl/ours.bin" "$BIG_MD5" "$BIG_SIZE" 2>/dev/null)
  [ "$(echo "$line" | field status)" = Completed ] || { echo "our download failed: $line" >&2; exit 1; }
  [ "$(echo "$line" | field checksum)" = "$BIG_MD5" ] || { echo "our checksum differs: $line" >&2; exit 1; }
  ours_w+=("$(echo "$line" | field seconds)"); ours_c+=("$(echo "$line" | field cpu)")
  big_rss=$(echo "$line" | field maxrss_kb)
  rm -f "$WORK/dl/ours.bin"

  rm -f "$WORK/dl/curl.bin"
  read -r w1 c1 <<<"$(timed curl -s -o "$WORK/dl/curl.bin" "$URL/big.bin")"
  read -r w2 c2 <<<"$(timed md5sum "$WORK/dl/curl.bin")"
  read -r w3 c3 <<<"$(timed sha256sum "$WORK/dl/curl.bin")"
  curls_w+=("$(add "$(add "$w1" "$w2")" "$w3")"); curls_c+=("$(add "$(add "$c1" "$c2")" "$c3")")
  rm -f "$WORK/dl/curl.bin"

  rm -f "$WORK/dl/ours.bin"
  line=$("$BENCH" download "$URL/big.bin" "$WORK/dl/ours.bin" "$BIG_MD5" "$BIG_SIZE" "$BIG_SHA" 2>/dev/null)
  [ "$(echo "$line" | field status)" = Completed ] || { echo "our download with SHA-256 failed: $line" >&2; exit 1; }
  [ "$(echo "$line" | field sha256)" = "$BIG_SHA" ] || { echo "our SHA-256 differs: $line" >&2; exit 1; }
  ourss_w+=("$(echo "$line" | field seconds)"); ourss_c+=("$(echo "$line" | field cpu)")
  rm -f "$WORK/dl/ours.bin"

  read -r w c <<<"$(timed md5sum "$WORK/www/big.bin")"
  md5_w+=("$w"); md5_c+=("$c")
  line=$("$BENCH" checksum "$WORK/www/big.bin" 2>/dev/null)
  [ "$(echo "$line" | field checksum)" = "$BIG_MD5" ] || { echo "ComputeFileChecksum differs: $line" >&2; exit 1; }
  sum_w+=("$(echo "$line" | field seconds)"); sum_c+=("$(echo "$line" | field cpu)")
done
line=$("$BENCH" download "$URL/small.bin" "$WORK/dl/small.bin" "$SMALL_MD5" "$SMALL_SIZE" 2>/dev/null)
[ "$(echo "$line" | field status)" = Completed ] || { echo "small download failed: $line" >&2; exit 1; }
small_rss=$(echo "$line" | field maxrss_kb)

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
pick() { median "$@"; }
python3 - "$SIZE_MB" "$SMALL_MB" "$(pick "${curl_w[@]}")" "$(pick "${ours_w[@]}")" "$(pick "${md5_w[@]}")" \
  "$(pick "${sum_w[@]}")" "$(pick "${curl_c[@]}")" "$(pick "${ours_c[@]}")" "$(pick "${md5_c[@]}")" \
  "$(pick "${sum_c[@]}")" "$big_rss" "$small_rss" "$(cut -d' ' -f1-3 /proc/loadavg)" \
  "$(pick "${curls_w[@]}")" "$(pick "${ourss_w[@]}")" "$(pick "${curls_c[@]}")" "$(pick "${ourss_c[@]}")" <<'PY'
import sys
size, small = sys.argv[1], sys.argv[2]
curl, ours, md5, ours_sum, curl_c, ours_c, md5_c, sum_c = map(float, sys.argv[3:11])
big_rss, small_rss = int(sys.argv[11]), int(sys.argv[12])
load = sys.argv[13]
curls, ourss, curls_c, ourss_c = map(float, sys.argv[14:18])
mib = float(size)
print()
print(f"Ratios: our time / reference time (below 1.0 = faster); memory 1 GiB / 64 MiB.")
print(f"Load average at the end: {load} (other work on the machine slows every figure).")
print(f"(a) download + size + MD5 of {size} MiB: ours {ours:.3f} s ({mib/ours:.0f} MiB/s), "
      f"curl -o + md5sum {curl:.3f} s -> wall {ours/curl:.2f} (goal <= 0.65)")
print(f"    CPU time: ours {ours_c:.3f} s, curl + md5sum {curl_c:.3f} s -> CPU {ours_c/curl_c:.2f} (goal <= 0.95)")
print(f"(a2) with SHA-256 too: ours {ourss:.3f} s, curl -o + md5sum + sha256sum {curls:.3f} s "
      f"-> wall {ourss/curls:.2f} (goal <= 0.70)")
print(f"    CPU time: ours {ourss_c:.3f} s, curl + md5sum + sha256sum {curls_c:.3f} s -> CPU {ourss_c/curls_c:.2f}")
print(f"(b) checksum of {size} MiB: ComputeFileChecksum {ours_sum:.3f} s ({mib/ours_sum:.0f} MiB/s), "
      f"md5sum {md5:.3f} s -> wall {ours_sum/md5:.2f} (goal <= 1.0)")
print(f"    CPU time: ours {sum_c:.3f} s, md5sum {md5_c:.3f} s -> CPU {sum_c/md5_c:.2f}")
print(f"(c) peak resident memory: {size} MiB download {big_rss} KiB, {small} MiB download {small_rss} KiB "
      f"-> ratio {big_rss/small_rss:.2f} (goal <= 1.10)")
PY
