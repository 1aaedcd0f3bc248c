#!/usr/bin/env bash
# Benchmarks of the whole `updater` process (the real binary, under a virtual X display when there
# is no DISPLAY, with HOME and the XDG folders in a temporary folder). Prints a table of:
#   (a) peak resident memory of a complete 1 GiB update against a 64 MiB one (GNU time's maximum
#       resident set size; releases served by nginx on 127.0.0.1, started and stopped here);
#   (b) CPU time the updater spends per second of a stalled download: a python3 server sends the
#       first 1 MiB and then nothing for 20 s; the CPU of all the updater's threads (from
#       /proc/PID/task/*/schedstat) is measured over 8 s of that silence, inside the 10 s
#       socket time-out, so only the 50 ms poll, the window and the idle threads count;
#   (c) time from the start of the process to the first resources request, as seen by a local
#       python3 server (median and best of BENCH_RUNS runs).
# Settings (environment): BUILD_DIR (default build; the updater is built there when missing),
# BENCH_RUNS (default 5), BENCH_SIZE_MB (default 1024), BENCH_SMALL_MB (default 64).
set -euo pipefail
SELF=$(readlink -f "$0")
cd "$(dirname "$SELF")/.."

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$SELF" "$@"
fi

BUILD_DIR=${BUILD_DIR:-build}
RUNS=${BENCH_RUNS:-5}
SIZE_MB=${BENCH_SIZE_MB:-1024}
SMALL_MB=${BENCH_SMALL_MB:-64}
NGINX=/usr/sbin/nginx

if [ ! -x "$NGINX" ] || ! command -v python3 >/dev/null || [ ! -x /usr/bin/time ]; then
  scripts/install-deps.sh
fi
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target updater >/dev/null
UPDATER=$(readlink -f "$BUILD_DIR/updater/updater")

source bench/common.sh
bench_make_work updater-bench
SERVER_PID=""
UPDATER_PID=""
cleanup() {
  for pid in $UPDATER_PID $SERVER_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  bench_stop_nginx
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/release"

# Runs the updater with a fresh HOME; the remaining arguments follow the binary.
updater_env() {
  local home=$1
  rm -rf "$home"
  mkdir -p "$home"
  echo HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" \
    XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" TMPDIR="$WORK/tmp" UPDATER_LOG_LEVEL=warning
}

# --- (a) peak memory: 1 GiB update against a 64 MiB one, from nginx ---------------------------
PORT=$(bench_free_port)
URL="http://127.0.0.1:$PORT"
make_release() {  # $1 = SKU, $2 = size in MiB: a shell installer that marks its run, padded with zeros
  local file="$WORK/release/$1.sh"
  printf '#!/bin/sh\ntouch %s/installed-%s\nexit 0\n' "$WORK" "$1" > "$file"
  head -c "$(( $2 * 1048576 - $(stat -c %s "$file") ))" /dev/zero >> "$file"
  python3 tools/publish.py --out "$WORK/www" --sku "$1" --version 2.0.0.0 --base-url "$URL" "$file" >/dev/null
  rm -f "$file"
}
echo "Preparing ${SIZE_MB} MiB and ${SMALL_MB} MiB releases..."
make_release BENCH-BIG "$SIZE_MB"
make_release BENCH-SMALL "$SMALL_MB"
bench_start_nginx "$PORT" /api/resources/soft/BENCH-SMALL/windows/latest

update_rss() {  # $1 = SKU; writes "maxrss_kib wall_s cpu_s" of one complete update to WORK/rss.txt
  rm -f "$WORK/installed-$1"
  # shellcheck disable=SC2046
  env $(updater_env "$WORK/home-rss") /usr/bin/time -f "%M %e %U %S" -o "$WORK/time.txt" \
    "$UPDATER" --server "$URL" --product-sku "$1" >"$WORK/out.txt" 2>"$WORK/err.txt" || {
    echo "updater failed for $1:" >&2; cat "$WORK/err.txt" >&2; exit 1; }
  [ -e "$WORK/installed-$1" ] || { echo "the $1 installer did not run" >&2; cat "$WORK/err.txt" >&2; exit 1; }
  awk '{ printf "%d %.2f %.2f\n", $1, $2, $3 + $4 }' "$WORK/time.txt" >"$WORK/rss.txt"
}
echo "Measuring peak memory (median of $RUNS complete updates each)..."
big=(); small=(); big_wall=(); small_wall=()
for _ in $(seq "$RUNS"); do
  update_rss BENCH-BIG; read -r rss wall _ <"$WORK/rss.txt"; big+=("$rss"); big_wall+=("$wall")
  update_rss BENCH-SMALL; read -r rss wall _ <"$WORK/rss.txt"; small+=("$rss"); small_wall+=("$wall")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
BIG_RSS=$(median "${big[@]}")
SMALL_RSS=$(median "${small[@]}")
BIG_WALL=$(median "${big_wall[@]}")
SMALL_WALL=$(median "${small_wall[@]}")
rm -rf "$WORK/www/files"

# --- python3 server for (b) and (c) -----------------------------------------------------------
cat > "$WORK/server.py" <<'PY'
# mode "stall": the answer names /stall.bin, which sends 1 MiB of an 8 MiB file and then stays
#   silent for 20 s (the moment the silence starts goes to WORK/stalled);
# mode "first": every request's arrival time (time.time()) is appended to WORK/requests; 404.
import http.server, json, os, sys, time
mode, work, port_file = sys.argv[1], sys.argv[2], sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        if mode == "first":
            with open(os.path.join(work, "requests"), "a") as f:
                f.write("%.6f\n" % time.time())
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        host = self.headers.get("Host")
        if self.path.startswith("/api/resources/"):
            body = json.dumps({"resources": [{
                "product_sku": "BENCH-STALL", "name": "BENCH-STALL", "version": "2.0.0.0",
                "permalink": "http://%s/stall.bin" % host, "size": 8 << 20,
                "checksum": "0" * 32, "resources_site_link": "http://%s/" % host}]}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(8 << 20))
        self.end_headers()
        self.wfile.write(b"\0" * (1 << 20))
        self.wfile.flush()
        with open(os.path.join(work, "stalled"), "a") as f:
            f.write("%.6f\n" % time.time())
        time.sleep(20)
        self.close_connection = True
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_file, "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
start_server() {  # $1 = mode; sets SERVER_PID and SERVER_URL
  rm -f "$WORK/port"
  python3 "$WORK/server.py" "$1" "$WORK" "$WORK/port" &
  SERVER_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
  SERVER_URL="http://127.0.0.1:$(cat "$WORK/port")"
}
stop_server() { kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""; }
# CPU nanoseconds of every thread of process $1 so far.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'; }

# --- (b) CPU per second of a stalled download --------------------------------------------------
echo "Measuring CPU time during a stalled download (8 s window)..."
start_server stall
rm -f "$WORK/stalled"
# shellcheck disable=SC2046
env $(updater_env "$WORK/home-stall") "$UPDATER" --server "$SERVER_URL" --product-sku BENCH-STALL \
  >"$WORK/out.txt" 2>"$WORK/err.txt" &
UPDATER_PID=$!
for _ in $(seq 200); do [ -s "$WORK/stalled" ] && break; sleep 0.05; done
[ -s "$WORK/stalled" ] || { echo "the stalled download never started" >&2; cat "$WORK/err.txt" >&2; exit 1; }
sleep 1
cpu0=$(cpu_ns "$UPDATER_PID"); t0=$(date +%s.%N)
sleep 8
cpu1=$(cpu_ns "$UPDATER_PID"); t1=$(date +%s.%N)
THREADS=$(ls /proc/"$UPDATER_PID"/task | wc -l)
kill "$UPDATER_PID" 2>/dev/null || true
wait "$UPDATER_PID" 2>/dev/null || true
UPDATER_PID=""
stop_server
STALL_MS_PER_S=$(awk -v c0="$cpu0" -v c1="$cpu1" -v t0="$t0" -v t1="$t1" \
  'BEGIN { printf "%.2f", (c1 - c0) / 1e6 / (t1 - t0) }')

# --- (c) start to the first resources request ---------------------------------------------------
echo "Measuring the time to the first resources request ($RUNS runs)..."
start_server first
first=()
for _ in $(seq "$RUNS"); do
  rm -f "$WORK/requests"
  t0=$(date +%s.%N)
  # shellcheck disable=SC2046
  env $(updater_env "$WORK/home-first") "$UPDATER" --server "$SERVER_URL" --product-sku BENCH-FIRST \
    >"$WORK/out.txt" 2>"$WORK/err.txt" || true
  [ -s "$WORK/requests" ] || { echo "no resources request arrived" >&2; cat "$WORK/err.txt" >&2; exit 1; }
  first+=("$(awk -v t0="$t0" 'NR == 1 { printf "%.1f", ($1 - t0) * 1000 }' "$WORK/requests")")
done
stop_server
FIRST_MEDIAN=$(median "${first[@]}")
FIRST_BEST=$(printf '%s\n' "${first[@]}" | sort -g | head -1)

python3 - "$SIZE_MB" "$SMALL_MB" "$BIG_RSS" "$SMALL_RSS" "$BIG_WALL" "$SMALL_WALL" "$STALL_MS_PER_S" \
  "$THREADS" "$FIRST_MEDIAN" "$FIRST_BEST" "$RUNS" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import sys
size, small = sys.argv[1], sys.argv[2]
big_rss, small_rss = int(sys.argv[3]), int(sys.argv[4])
big_wall, small_wall, stall = float(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7])
threads, first_median, first_best, runs, load = sys.argv[8], float(sys.argv[9]), float(sys.argv[10]), sys.argv[11], sys.argv[12]
rows = [
    (f"peak RSS, {size} MiB update", f"{big_rss / 1024:.1f} MiB (whole update {big_wall:.2f} s)"),
    (f"peak RSS, {small} MiB update", f"{small_rss / 1024:.1f} MiB (whole update {small_wall:.2f} s)"),
    (f"ratio {size} MiB / {small} MiB", f"{big_rss / small_rss:.2f} (goal <= 1.10: memory does not grow with the file)"),
    ("CPU during a stalled download", f"{stall:.2f} ms per s = {stall / 10:.2f} % of one core ({threads} threads)"),
    ("start -> first resources request", f"median {first_median:.0f} ms, best {first_best:.0f} ms ({runs} runs)"),
]
width = max(len(r[0]) for r in rows)
print()
print(f"{'measure'.ljust(width)} | value")
print(f"{'-' * width}-|-{'-' * 60}")
for name, value in rows:
    print(f"{name.ljust(width)} | {value}")
print(f"(load average at the end: {load}; other work on the machine slows every figure)")
PY
