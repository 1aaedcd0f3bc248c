#!/usr/bin/env bash
# shellcheck disable=SC2016  # sh -c scripts take their arguments as $1, $2, ... on purpose
# Whole-update benchmark: the real `updater` (under a virtual X display when there is no DISPLAY,
# HOME and the XDG folders in a temporary folder) doing a complete update - start, resources
# request, download, size and checksum check, confirm file, install of a tiny installer script
# that exits 0, quit, relaunch of a no-op product (/bin/true) - side by side with `curl -o`
# followed by `md5sum` on the same file from the same server. nginx serves the release on
# 127.0.0.1 over HTTP and over HTTPS (a certificate made by openssl here; curl gets --cacert, the
# updater SSL_CERT_FILE). Prints one Markdown table, measure | ours | reference | ratio | goal:
#   - wall and CPU time (user + sys, /usr/bin/time) of a BENCH_SIZE_MB update, medians of
#     BENCH_RUNS alternating pairs (ours first in odd runs, the reference first in even ones), over
#     HTTP, HTTPS, and for a signed release (its answer carries "sha256", which the downloader
#     checks besides the MD5; the reference adds `sha256sum`); ratio = ours / reference;
#   - peak resident memory of the large update and of a BENCH_SMALL_MB one (flat when the ratio
#     stays near 1);
#   - time from the process start to the first resources request (nginx's log time of that
#     request against the moment the updater was started);
#   - CPU the updater spends while its download stalls (bench/stall_server.py sends 1 MiB, then
#     nothing for 20 s; all threads' CPU over 8 s of that silence, from /proc/PID/task/*/schedstat);
#   - the machine's load average before and after (other work slows every figure).
# BENCH_STRACE=1 adds a system-call count (strace -c -f) of one update and of the reference, with
# the most frequent calls.
# Settings (environment): BUILD_DIR (default build; the updater is built there when needed),
# BENCH_RUNS (default 5), BENCH_SIZE_MB (default 1024), BENCH_SMALL_MB (default 64), BENCH_STRACE.
set -euo pipefail
SELF=$(readlink -f "$0")
cd "$(dirname "$SELF")/.."

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$SELF" "$@"
fi

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
BUILD_DIR=${BUILD_DIR:-build}
RUNS=${BENCH_RUNS:-5}
SIZE_MB=${BENCH_SIZE_MB:-1024}
SMALL_MB=${BENCH_SMALL_MB:-64}
STRACE=${BENCH_STRACE:-0}
NGINX=/usr/sbin/nginx

for tool in python3 curl openssl md5sum sha256sum; do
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
  bench_stop_nginx
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/dl"
RESULTS="$WORK/results.txt"
: > "$RESULTS"
fail() { echo "whole_update_bench: $*" >&2; exit 1; }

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
# One complete update by the updater: $1 = row, $2 = server, $3 = SKU. Appends to RESULTS
# "row ours wall cpu maxrss_kib first_request_ms".
run_ours() {
  local row=$1 server=$2 sku=$3 t0 first wall user sys rss
  rm -f "$WORK/installed"
  : > "$WORK/access.log"
  t0=$(date +%s.%N)
  # shellcheck disable=SC2046
  env $(bench_updater_env "$WORK/home") SSL_CERT_FILE="$WORK/tls/cert.pem" \
    /usr/bin/time -f "%e %U %S %M" -o "$WORK/time.txt" \
    "$UPDATER" --server "$server" --product-sku "$sku" -- /bin/true \
    >"$WORK/out.txt" 2>"$WORK/err.txt" || { cat "$WORK/err.txt" >&2; fail "the updater failed ($row)"; }
  [ -e "$WORK/installed" ] || { cat "$WORK/err.txt" >&2; fail "the installer did not run ($row)"; }
  first=$(awk -v t0="$t0" '$3 ~ /^\/api\/resources\// { printf "%.1f", ($1 - t0) * 1000; exit }' \
    "$WORK/access.log")
  read -r wall user sys rss <"$WORK/time.txt"
  echo "$row ours $wall $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $rss ${first:--}" >>"$RESULTS"
  rm -rf "${WORK:?}/home"
  sync
}

# The reference: curl -o, then md5sum (and sha256sum when $3 is "sha256"), of the URL $2; both
# sums are checked. Appends "row reference wall cpu maxrss_kib -" to RESULTS.
run_reference() {
  local row=$1 url=$2 sums=${3:-} wall user sys rss
  local script='curl -sS --fail --cacert "$1" -o "$2" "$3" && md5sum "$2"'
  [ "$sums" = sha256 ] && script+=' && sha256sum "$2"'
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/time.txt" \
    sh -c "$script" sh "$WORK/tls/cert.pem" "$WORK/dl/release.bin" "$url" >"$WORK/sums.txt" ||
    fail "the reference failed ($row)"
  grep -q "^$MD5 " "$WORK/sums.txt" || fail "curl's file has the wrong MD5 ($row)"
  if [ "$sums" = sha256 ]; then
    grep -q "^$SHA256 " "$WORK/sums.txt" || fail "curl's file has the wrong SHA-256 ($row)"
  fi
  read -r wall user sys rss <"$WORK/time.txt"
  echo "$row reference $wall $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $rss -" >>"$RESULTS"
  rm -f "$WORK/dl/release.bin"
  sync
}

# --- wall time, CPU time and peak memory: alternating pairs ------------------------------------
echo "Measuring $RUNS alternating pairs per row (HTTP, HTTPS, signed)..."
for run in $(seq "$RUNS"); do
  for row in http https signed; do
    case $row in
      http)   server=$HTTP_URL;  sku=BENCH-HTTP;   sums="" ;;
      https)  server=$HTTPS_URL; sku=BENCH-HTTPS;  sums="" ;;
      signed) server=$HTTP_URL;  sku=BENCH-SIGNED; sums=sha256 ;;
    esac
    if (( run % 2 )); then
      run_ours "$row" "$server" "$sku"
      run_reference "$row" "$server$FILE_PATH" "$sums"
    else
      run_reference "$row" "$server$FILE_PATH" "$sums"
      run_ours "$row" "$server" "$sku"
    fi
  done
  echo "  pair $run of $RUNS done"
done
echo "Measuring $RUNS updates of ${SMALL_MB} MiB..."
for _ in $(seq "$RUNS"); do
  run_ours small "$HTTP_URL" BENCH-SMALL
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
  echo "Counting system calls of one update and of the reference (strace -c -f)..."
  rm -f "$WORK/installed"
  # shellcheck disable=SC2046
  env $(bench_updater_env "$WORK/home") SSL_CERT_FILE="$WORK/tls/cert.pem" \
    strace -f -c -S calls -o "$WORK/strace-ours.txt" \
    "$UPDATER" --server "$HTTP_URL" --product-sku BENCH-HTTP -- /bin/true >/dev/null 2>&1 ||
    fail "the updater failed under strace"
  strace -f -c -S calls -o "$WORK/strace-reference.txt" \
    sh -c 'curl -sS --fail -o "$1" "$2" && md5sum "$1"' sh "$WORK/dl/release.bin" "$HTTP_URL$FILE_PATH" \
    >/dev/null || fail "the reference failed under strace"
  rm -rf "${WORK:?}/home" "$WORK/dl/release.bin"
fi

python3 - "$RESULTS" "$SIZE_MB" "$SMALL_MB" "$RUNS" "$STALL_MS_PER_S" "$THREADS" "$LOAD_BEFORE" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$REVISION" "$WORK" "$STRACE" <<'PY'
import os, statistics, sys
results, size, small, runs, stall, threads, load0, load1, revision, work, strace = sys.argv[1:12]
stall = float(stall)
data = {}
for line in open(results):
    row, side, wall, cpu, rss, first = line.split()
    entry = data.setdefault((row, side), {"wall": [], "cpu": [], "rss": [], "first": []})
    entry["wall"].append(float(wall))
    entry["cpu"].append(float(cpu))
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
    for what, label in (("wall", "wall time"), ("cpu", "CPU time (user+sys)")):
        ours, ref = med(row, "ours", what), med(row, "reference", what)
        ratio = ours / ref
        goal = goals.get((row, what))
        goal_text = f"<= {goal:.2f} ({verdict(ratio, goal)})" if goal else "-"
        rows.append((f"{label}, {names[row]}, {size} MiB update", f"{ours:.2f} s",
                     f"{ref:.2f} s ({reference[row]})", f"{ratio:.2f}", goal_text))

big_rss, ref_rss, small_rss = med("http", "ours", "rss"), med("http", "reference", "rss"), med("small", "ours", "rss")
rows.append((f"peak RSS, {size} MiB update", f"{big_rss:.1f} MiB", f"{ref_rss:.1f} MiB (curl + md5sum)", "-",
             f"<= 40 MiB ({verdict(big_rss, 40)})"))
rows.append((f"peak RSS, {size} MiB vs {small} MiB update", f"{big_rss:.1f} MiB",
             f"{small_rss:.1f} MiB ({small} MiB update)", f"{big_rss / small_rss:.2f}",
             f"flat, <= 1.10 ({verdict(big_rss / small_rss, 1.10)})"))
first = data[("http", "ours")]["first"] + data[("small", "ours")]["first"]
if first:
    first_med = statistics.median(first)
    rows.append(("start to first resources request", f"median {first_med:.0f} ms (best {min(first):.0f})",
                 "-", "-", f"<= 100 ms ({verdict(first_med, 100)})"))
rows.append(("CPU while the download stalls", f"{stall / 10:.2f} % of one core ({stall:.1f} ms/s, {threads} threads)",
             "-", "-", f"< 1 % ({verdict(stall / 10, 1, below=True)})"))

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
    ours_calls, ours_total = strace_counts(os.path.join(work, "strace-ours.txt"))
    ref_calls, ref_total = strace_counts(os.path.join(work, "strace-reference.txt"))
    rows.append(("system calls, one update (strace -c -f)", str(ours_total), f"{ref_total} (curl + md5sum)",
                 f"{ours_total / ref_total:.2f}", "-"))
rows.append(("load average (1, 5, 15 min) before / after", f"{load0} / {load1}", "-", "-", "-"))

print()
print(f"Whole update of a {size} MiB release from nginx on 127.0.0.1, medians of {runs} alternating "
      f"pairs (revision {revision}); ratio = ours / reference.")
print()
print("| measure | ours | reference | ratio | goal |")
print("|---|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")
if strace == "1":
    print()
    print("Most frequent system calls of one update (HTTP):")
    print()
    print("| system call | calls (ours) | calls (curl + md5sum) |")
    print("|---|---|---|")
    for name, calls in sorted(ours_calls.items(), key=lambda kv: -kv[1])[:15]:
        print(f"| {name} | {calls} | {ref_calls.get(name, 0)} |")
PY
