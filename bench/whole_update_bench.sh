#!/usr/bin/env bash
# shellcheck disable=SC2016  # sh -c scripts take their arguments as $1, $2, ... on purpose
# Whole-update benchmark: the real `updater` (HOME and the XDG folders in a temporary folder)
# doing a complete update - start, resources request, download, size and checksum check, confirm
# file, install of a tiny installer script that exits 0, removal of the installer, quit, relaunch
# of a no-op product (/bin/true) - in window mode (on a virtual X display of its own, Xvfb, whose
# CPU is counted as the window's) and in console mode (--no-window), side by side with `curl -o`
# followed by `md5sum` on the same file from the same server. nginx serves the release on
# 127.0.0.1 over HTTP and over HTTPS (a certificate made by openssl here; curl gets --cacert, the
# updater SSL_CERT_FILE). Prints one Markdown table, measure | window | console | reference |
# ratios | goal:
#   - wall, user and system time (/usr/bin/time; user + sys is the CPU row) of a BENCH_SIZE_MB
#     update, medians of BENCH_RUNS rounds, over HTTP, HTTPS, and for a signed release (its answer
#     carries "sha256", which the downloader checks besides the MD5; the reference adds
#     `sha256sum`); ratio = ours / reference. In each round the reference, the window and the
#     console take turns in a rotating order, and before every run the page cache is brought to
#     the same state (bench_prepare_pages), so no run inherits what the one before it left;
#   - the X server's CPU during the window's runs (already in the window's CPU);
#   - peak resident memory of the large update and of a BENCH_SMALL_MB one (flat when the ratio
#     stays near 1);
#   - time from the process start to the first resources request (nginx's log time of that
#     request against the moment the updater was started), in both modes;
#   - CPU the updater spends while its download stalls, in window mode (bench/stall_server.py
#     sends 1 MiB, then nothing for 20 s; all threads' CPU over 8 s of that silence, from
#     /proc/PID/task/*/schedstat);
#   - the machine's load average before and after (other work slows every figure).
# BENCH_BUSY=1 runs every measurement on a busy machine: a CPU hog (a busy loop) on the last
# core for the whole run, the same for every side. BENCH_STRACE=1 adds a system-call count
# (strace -c -f) of one update in each mode and of the reference, with the most frequent calls.
# Settings (environment): BUILD_DIR (default build; the updater is built there when needed),
# BENCH_RUNS (default 7), BENCH_SIZE_MB (default 1024), BENCH_SMALL_MB (default 64), BENCH_BUSY,
# BENCH_STRACE, BENCH_PREPARE (default 1; 0 leaves the page cache as each run finds it).
set -euo pipefail
SELF=$(readlink -f "$0")
cd "$(dirname "$SELF")/.."

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
BUILD_DIR=${BUILD_DIR:-build}
RUNS=${BENCH_RUNS:-7}
SIZE_MB=${BENCH_SIZE_MB:-1024}
SMALL_MB=${BENCH_SMALL_MB:-64}
BUSY=${BENCH_BUSY:-0}
STRACE=${BENCH_STRACE:-0}
PREPARE=${BENCH_PREPARE:-1}
NGINX=/usr/sbin/nginx

for tool in python3 curl openssl md5sum sha256sum Xvfb; do
  command -v "$tool" >/dev/null || NEED_DEPS=1
done
if [ ! -x "$NGINX" ] || [ ! -x /usr/bin/time ] || [ -n "${NEED_DEPS:-}" ] ||
   { [ "$STRACE" = 1 ] && ! command -v strace >/dev/null; }; then
  scripts/install-deps.sh
fi
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target updater >/dev/null
UPDATER=$(readlink -f "$BUILD_DIR/updater/updater")
REVISION=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)

source bench/common.sh
bench_make_work whole-update-bench
SERVER_PID=""
UPDATER_PID=""
cleanup() {
  for pid in $UPDATER_PID $SERVER_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  bench_stop_busy
  bench_stop_xvfb
  bench_stop_nginx
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/dl"
RESULTS="$WORK/results.txt"
: > "$RESULTS"
fail() { echo "whole_update_bench: $*" >&2; exit 1; }

bench_start_xvfb || fail "Xvfb did not start"

# --- releases and servers ----------------------------------------------------------------------
bench_make_certificate
PORT=$(bench_free_port)
TLS_PORT=$(bench_free_port)
while [ "$TLS_PORT" = "$PORT" ]; do TLS_PORT=$(bench_free_port); done
HTTP_URL="http://127.0.0.1:$PORT"
HTTPS_URL="https://127.0.0.1:$TLS_PORT"

echo "Preparing ${SIZE_MB} MiB and ${SMALL_MB} MiB releases..."
bench_publish_release BENCH-HTTP "$SIZE_MB" "$HTTP_URL"
bench_publish_release BENCH-SMALL "$SMALL_MB" "$HTTP_URL"
# The HTTPS and the signed product share the large file; only their answers differ. The HTTP,
# HTTPS and small answers carry no "sha256" (publish.py writes one), so that those updates check
# what their reference checks, the MD5; only the signed row adds the SHA-256. Prints the file's
# MD5, SHA-256 and path on the server.
read -r MD5 SHA256 FILE_PATH < <(python3 - "$WORK/www" "$HTTPS_URL" <<'PY'
import hashlib, json, os, sys
www, https_url = sys.argv[1:3]
base = os.path.join(www, "api/resources/soft")
def md5_only(sku):
    with open(os.path.join(base, sku, "windows/latest")) as f:
        answer = json.load(f)
    for entry in answer["resources"]:
        entry.pop("sha256", None)
    with open(os.path.join(base, sku, "windows/latest"), "w") as f:
        json.dump(answer, f)
    return answer["resources"][0]
md5_only("BENCH-SMALL")
item = md5_only("BENCH-HTTP")
path = item["permalink"].split("/", 3)[3]
digest = hashlib.sha256()
with open(os.path.join(www, path), "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        digest.update(block)
def derive(sku, **changes):
    os.makedirs(os.path.join(base, sku, "windows"), exist_ok=True)
    with open(os.path.join(base, sku, "windows/latest"), "w") as f:
        json.dump({"resources": [dict(item, product_sku=sku, name=sku, **changes)]}, f)
derive("BENCH-HTTPS", permalink=f"{https_url}/{path}", resources_site_link=f"{https_url}/")
derive("BENCH-SIGNED", sha256=digest.hexdigest())
print(item["checksum"], digest.hexdigest(), "/" + path)
PY
)
[ -n "${FILE_PATH:-}" ] || fail "could not derive the HTTPS and signed answers"
bench_start_nginx "$PORT" /api/resources/soft/BENCH-SMALL/windows/latest "$TLS_PORT"
curl -sS --fail --cacert "$WORK/tls/cert.pem" -o /dev/null -r 0-0 "$HTTPS_URL$FILE_PATH" ||
  fail "nginx does not answer over HTTPS"


# --- one run of each side -------------------------------------------------------------------------
# One complete update by the updater: $1 = row, $2 = mode (window or console), $3 = server, $4 =
# SKU, $5 = the release's size in MiB. Appends to RESULTS "row mode wall user sys maxrss_kib
# first_request_ms x_user x_sys" (the X server's CPU during the run; 0 in console mode).
run_ours() {
  local row=$1 mode=$2 server=$3 sku=$4 size=$5 t0 first wall user sys rss x0 x1 options=()
  [ "$mode" = console ] && options=(--no-window)
  bench_prepare_pages "$WORK/dl" "$size"
  rm -f "$WORK/installed"
  : > "$WORK/access.log"
  read -r -a x0 < <(bench_process_cpu "$XVFB_PID")
  t0=$(date +%s.%N)
  # shellcheck disable=SC2046
  env $(bench_updater_env "$WORK/home") SSL_CERT_FILE="$WORK/tls/cert.pem" \
    /usr/bin/time -f "%e %U %S %M" -o "$WORK/time.txt" \
    "$UPDATER" --server "$server" --product-sku "$sku" "${options[@]}" -- /bin/true \
    >"$WORK/out.txt" 2>"$WORK/err.txt" || { cat "$WORK/err.txt" >&2; fail "the updater failed ($row, $mode)"; }
  read -r -a x1 < <(bench_process_cpu "$XVFB_PID")
  [ -e "$WORK/installed" ] || { cat "$WORK/err.txt" >&2; fail "the installer did not run ($row, $mode)"; }
  first=$(awk -v t0="$t0" '$3 ~ /^\/api\/resources\// { printf "%.1f", ($1 - t0) * 1000; exit }' \
    "$WORK/access.log")
  read -r wall user sys rss <"$WORK/time.txt"
  echo "$row $mode $wall $user $sys $rss ${first:--} $(awk -v a="${x0[0]}" -v b="${x1[0]}" -v c="${x0[1]}" \
    -v d="${x1[1]}" 'BEGIN { printf "%.2f %.2f", b - a, d - c }')" >>"$RESULTS"
  rm -rf "${WORK:?}/home"
}

# The reference: curl -o, then md5sum (and sha256sum when $3 is "sha256"), of the URL $2; both
# sums are checked. Appends "row reference wall user sys maxrss_kib - 0 0" to RESULTS.
run_reference() {
  local row=$1 url=$2 sums=${3:-} wall user sys rss
  local script='curl -sS --fail --cacert "$1" -o "$2" "$3" && md5sum "$2"'
  [ "$sums" = sha256 ] && script+=' && sha256sum "$2"'
  bench_prepare_pages "$WORK/dl" "$SIZE_MB"
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/time.txt" \
    sh -c "$script" sh "$WORK/tls/cert.pem" "$WORK/dl/release.bin" "$url" >"$WORK/sums.txt" ||
    fail "the reference failed ($row)"
  grep -q "^$MD5 " "$WORK/sums.txt" || fail "curl's file has the wrong MD5 ($row)"
  if [ "$sums" = sha256 ]; then
    grep -q "^$SHA256 " "$WORK/sums.txt" || fail "curl's file has the wrong SHA-256 ($row)"
  fi
  read -r wall user sys rss <"$WORK/time.txt"
  echo "$row reference $wall $user $sys $rss - 0 0" >>"$RESULTS"
  rm -f "$WORK/dl/release.bin"
}

if [ "$BUSY" = 1 ]; then
  echo "Busy machine: a CPU hog on core $(( $(nproc) - 1 )) for the whole benchmark."
  bench_start_busy
fi

# --- wall and CPU time, peak memory: rounds in a rotating order ---------------------------------
echo "Measuring $RUNS rounds per row (HTTP, HTTPS, signed; reference, window, console)..."
SIDES=(reference window console)
for run in $(seq "$RUNS"); do
  for row in http https signed; do
    case $row in
      http)   server=$HTTP_URL;  sku=BENCH-HTTP;   sums="" ;;
      https)  server=$HTTPS_URL; sku=BENCH-HTTPS;  sums="" ;;
      signed) server=$HTTP_URL;  sku=BENCH-SIGNED; sums=sha256 ;;
    esac
    # Each side goes first, second and third in turn.
    for i in 0 1 2; do
      side=${SIDES[$(( (run + i) % 3 ))]}
      if [ "$side" = reference ]; then
        run_reference "$row" "$server$FILE_PATH" "$sums"
      else
        run_ours "$row" "$side" "$server" "$sku" "$SIZE_MB"
      fi
    done
  done
  echo "  round $run of $RUNS done"
done
echo "Measuring $RUNS updates of ${SMALL_MB} MiB..."
for _ in $(seq "$RUNS"); do
  run_ours small window "$HTTP_URL" BENCH-SMALL "$SMALL_MB"
done

# --- CPU while a download stalls ---------------------------------------------------------------
echo "Measuring CPU time during a stalled download (8 s window)..."
rm -f "$WORK/port" "$WORK/stalled"
python3 bench/stall_server.py "$WORK" "$WORK/port" &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
# shellcheck disable=SC2046
env $(bench_updater_env "$WORK/home-stall") "$UPDATER" --server "http://127.0.0.1:$(cat "$WORK/port")" \
  --product-sku BENCH-STALL >"$WORK/out.txt" 2>"$WORK/err.txt" &
UPDATER_PID=$!
for _ in $(seq 200); do [ -s "$WORK/stalled" ] && break; sleep 0.05; done
[ -s "$WORK/stalled" ] || { cat "$WORK/err.txt" >&2; fail "the stalled download never started"; }
sleep 1
cpu0=$(bench_cpu_ns "$UPDATER_PID"); t0=$(date +%s.%N)
sleep 8
cpu1=$(bench_cpu_ns "$UPDATER_PID"); t1=$(date +%s.%N)
THREADS=$(find /proc/"$UPDATER_PID"/task -mindepth 1 -maxdepth 1 | wc -l)
for pid in $UPDATER_PID $SERVER_PID; do
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
UPDATER_PID=""
SERVER_PID=""
STALL_MS_PER_S=$(awk -v c0="$cpu0" -v c1="$cpu1" -v t0="$t0" -v t1="$t1" \
  'BEGIN { printf "%.2f", (c1 - c0) / 1e6 / (t1 - t0) }')

# --- system calls (optional) --------------------------------------------------------------------
if [ "$STRACE" = 1 ]; then
  echo "Counting system calls of one update in each mode and of the reference (strace -c -f)..."
  for mode in window console; do
    options=()
    [ "$mode" = console ] && options=(--no-window)
    rm -f "$WORK/installed"
    # shellcheck disable=SC2046
    env $(bench_updater_env "$WORK/home") SSL_CERT_FILE="$WORK/tls/cert.pem" \
      strace -f -c -S calls -o "$WORK/strace-$mode.txt" \
      "$UPDATER" --server "$HTTP_URL" --product-sku BENCH-HTTP "${options[@]}" -- /bin/true >/dev/null 2>&1 ||
      fail "the updater failed under strace ($mode)"
    rm -rf "${WORK:?}/home"
  done
  strace -f -c -S calls -o "$WORK/strace-reference.txt" \
    sh -c 'curl -sS --fail -o "$1" "$2" && md5sum "$1"' sh "$WORK/dl/release.bin" "$HTTP_URL$FILE_PATH" \
    >/dev/null || fail "the reference failed under strace"
  rm -f "$WORK/dl/release.bin"
fi
bench_stop_busy

python3 - "$RESULTS" "$SIZE_MB" "$SMALL_MB" "$RUNS" "$STALL_MS_PER_S" "$THREADS" "$LOAD_BEFORE" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$REVISION" "$WORK" "$STRACE" "$BUSY" "$PREPARE" <<'PY'
import os, statistics, sys
(results, size, small, runs, stall, threads, load0, load1, revision, work, strace, busy,
 prepare) = sys.argv[1:14]
stall = float(stall)
data = {}
for line in open(results):
    row, side, wall, user, sys_, rss, first, x_user, x_sys = line.split()
    entry = data.setdefault((row, side), {k: [] for k in ("wall", "user", "sys", "cpu", "rss", "first", "x")})
    # The window's CPU includes the X server's work for it.
    user_all, sys_all = float(user) + float(x_user), float(sys_) + float(x_sys)
    entry["wall"].append(float(wall))
    entry["user"].append(user_all)
    entry["sys"].append(sys_all)
    entry["cpu"].append(user_all + sys_all)
    entry["x"].append(float(x_user) + float(x_sys))
    entry["rss"].append(int(rss) / 1024)
    if first != "-":
        entry["first"].append(float(first))

def med(row, side, what):
    return statistics.median(data[(row, side)][what])

def verdict(value, limit, below=False):
    ok = value < limit if below else value <= limit
    return "met" if ok else "NOT met"

rows = []
names = {"http": "HTTP", "https": "HTTPS", "signed": "signed (MD5 + SHA-256), HTTP"}
goals = {("http", "wall"): 0.65, ("http", "cpu"): 0.95, ("https", "wall"): 0.75,
         ("https", "cpu"): 1.10, ("signed", "wall"): 0.70}
reference = {"http": "curl -o + md5sum", "https": "curl -o + md5sum",
             "signed": "curl -o + md5sum + sha256sum"}
for row in ("http", "https", "signed"):
    for what, label in (("wall", "wall time"), ("user", "user time"), ("sys", "system time"),
                        ("cpu", "CPU time (user + sys)")):
        window, console, ref = (med(row, side, what) for side in ("window", "console", "reference"))
        goal = goals.get((row, what))
        goal_text = "-"
        if goal:
            goal_text = (f"<= {goal:.2f} (window: {verdict(window / ref, goal)}, "
                         f"console: {verdict(console / ref, goal)})")
        rows.append((f"{label}, {names[row]}, {size} MiB update", f"{window:.2f} s", f"{console:.2f} s",
                     f"{ref:.2f} s ({reference[row]})", f"{window / ref:.2f}", f"{console / ref:.2f}", goal_text))
rows.append((f"of which the X server (Xvfb), HTTP, {size} MiB update", f"{med('http', 'window', 'x'):.2f} s",
             "-", "-", "-", "-", "-"))

big_rss, ref_rss = med("http", "window", "rss"), med("http", "reference", "rss")
con_rss, small_rss = med("http", "console", "rss"), med("small", "window", "rss")
rows.append((f"peak RSS, {size} MiB update", f"{big_rss:.1f} MiB", f"{con_rss:.1f} MiB",
             f"{ref_rss:.1f} MiB (curl + md5sum)", "-", "-", f"<= 40 MiB ({verdict(max(big_rss, con_rss), 40)})"))
rows.append((f"peak RSS, {size} MiB vs {small} MiB update (window)", f"{big_rss:.1f} MiB",
             "-", f"{small_rss:.1f} MiB ({small} MiB update)", f"{big_rss / small_rss:.2f}", "-",
             f"flat, <= 1.10 ({verdict(big_rss / small_rss, 1.10)})"))
first = {mode: [v for row in ("http", "https", "signed", "small") if (row, mode) in data
                for v in data[(row, mode)]["first"]] for mode in ("window", "console")}
if first["window"] and first["console"]:
    text = {m: f"median {statistics.median(v):.0f} ms (best {min(v):.0f})" for m, v in first.items()}
    goal_text = (f"<= 100 ms (window: {verdict(statistics.median(first['window']), 100)}, "
                 f"console: {verdict(statistics.median(first['console']), 100)})")
    rows.append(("start to first resources request", text["window"], text["console"], "-", "-", "-", goal_text))
rows.append(("CPU while the download stalls", f"{stall / 10:.2f} % of one core ({stall:.1f} ms/s, {threads} threads)",
             "-", "-", "-", "-", f"< 1 % ({verdict(stall / 10, 1, below=True)})"))

def strace_counts(path):
    counts, total = {}, None
    for line in open(path):
        parts = line.split()
        if len(parts) < 4 or not parts[0][0].isdigit():
            continue
        calls = int(parts[3])
        if parts[-1] == "total":
            total = calls
        else:
            counts[parts[-1]] = calls
    return counts, total

if strace == "1":
    calls = {side: strace_counts(os.path.join(work, f"strace-{side}.txt"))
             for side in ("window", "console", "reference")}
    rows.append(("system calls, one update (strace -c -f)", str(calls["window"][1]), str(calls["console"][1]),
                 f"{calls['reference'][1]} (curl + md5sum)", f"{calls['window'][1] / calls['reference'][1]:.2f}",
                 f"{calls['console'][1] / calls['reference'][1]:.2f}", "-"))
rows.append(("load average (1, 5, 15 min) before / after", f"{load0} / {load1}", "-", "-", "-", "-", "-"))

print()
conditions = []
conditions.append("a CPU hog on one core throughout" if busy == "1" else "no load of its own")
conditions.append("page cache brought to the same state before each run" if prepare == "1"
                  else "page cache as each run found it")
print(f"Whole update of a {size} MiB release from nginx on 127.0.0.1, medians of {runs} rounds (revision "
      f"{revision}; {', '.join(conditions)}); ratio = ours / reference; the window's CPU includes the X "
      f"server's.")
print()
print("| measure | window | console | reference | window / reference | console / reference | goal |")
print("|---|---|---|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")
if strace == "1":
    print()
    print("Most frequent system calls of one update (HTTP):")
    print()
    print("| system call | calls (window) | calls (console) | calls (curl + md5sum) |")
    print("|---|---|---|---|")
    for name, count in sorted(calls["window"][0].items(), key=lambda kv: -kv[1])[:15]:
        print(f"| {name} | {count} | {calls['console'][0].get(name, 0)} | {calls['reference'][0].get(name, 0)} |")
PY
