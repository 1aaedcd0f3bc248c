# shellcheck shell=bash
# Shared by the benchmark scripts (sourced, after `set -euo pipefail`): a temporary work folder
# and an nginx on 127.0.0.1 serving WORK/www from it, started and stopped by the script.
# Expects NGINX (the nginx binary) to be set by the caller.

# Creates WORK under /tmp (named after $1) with the folders www/ and tmp/.
bench_make_work() {
  WORK=$(mktemp -d "/tmp/$1.XXXXXX")
  # nginx's workers run as an unprivileged user: the served files must be readable by anyone.
  chmod 755 "$WORK"
  mkdir -p "$WORK/www" "$WORK/tmp"
}

# Prints a TCP port that is free on 127.0.0.1 right now.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Makes a self-signed certificate for 127.0.0.1 (and localhost) in WORK/tls/{cert,key}.pem, for
# bench_start_nginx's HTTPS port; clients trust WORK/tls/cert.pem (curl --cacert, SSL_CERT_FILE).
bench_make_certificate() {
  mkdir -p "$WORK/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$WORK/tls/key.pem" -out "$WORK/tls/cert.pem" 2>/dev/null
  chmod 644 "$WORK/tls/key.pem"
}

# Serves WORK/www on 127.0.0.1:$1 (HTTP) and, when $3 is given, on 127.0.0.1:$3 (HTTPS, with the
# certificate of bench_make_certificate), and waits (up to 5 s) until the file at path $2 answers;
# only its first byte is asked for, so a large file costs nothing here. With $4 and $5, also on
# 127.0.0.1:$4 at most $5 bytes per second per connection (nginx's limit_rate, e.g. 12500k for
# 100 Mbit/s). Every request is logged to WORK/access.log as "<seconds since the epoch, ms
# resolution> <status> <path> <bytes sent>".
bench_start_nginx() {
  local port=$1 probe=$2 tls_port=${3:-} slow_port=${4:-} rate=${5:-}
  local tls_server="" slow_server=""
  if [ -n "$tls_port" ]; then
    tls_server="server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $WORK/tls/cert.pem;
    ssl_certificate_key $WORK/tls/key.pem;
    root $WORK/www;
  }"
  fi
  if [ -n "$slow_port" ]; then
    slow_server="server {
    listen 127.0.0.1:$slow_port;
    limit_rate $rate;
    root $WORK/www;
  }"
  fi
  chmod -R a+rX "$WORK/www"
  cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 64; }
http {
  log_format bench '\$msec \$status \$request_uri \$bytes_sent';
  access_log $WORK/access.log bench;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  server {
    listen 127.0.0.1:$port;
    root $WORK/www;
  }
  $tls_server
  $slow_server
}
CONF
  "$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/error.log"
  for _ in $(seq 50); do
    python3 -c 'import urllib.request, sys
urllib.request.urlopen(urllib.request.Request(sys.argv[1], headers={"Range": "bytes=0-0"}))' \
      "http://127.0.0.1:$port$probe" 2>/dev/null && break
    sleep 0.1
  done
}

# Stops the nginx of bench_start_nginx, if it runs, and waits (up to 5 s) for it to exit.
bench_stop_nginx() {
  if [ -s "$WORK/nginx.pid" ]; then
    kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 50); do [ -e "$WORK/nginx.pid" ] || break; sleep 0.1; done
  fi
}

# Prints the median of the numbers given as arguments (the lower middle one for an even count).
bench_median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Before a measured run that writes $2 MiB: writes and deletes a file of that size in folder $1,
# so that every run, ours or the reference, starts from the same page-cache state. On a virtual
# machine that hands freed memory back to its host, writing into pages the host has taken back
# costs several times the system time of writing into pages just freed; without this step a run
# inherits whatever state the run before it left (measured: the writer after `curl -o` +
# `md5sum` paid 2.3-2.4 s of system time per GiB, the writer after an update 0.3-0.4 s).
# Writes are flushed first; BENCH_PREPARE=0 leaves the page cache as each run finds it.
bench_prepare_pages() {
  sync
  [ "${BENCH_PREPARE:-1}" = 1 ] || return 0
  dd if=/dev/zero of="$1/prepare.bin" bs=1M count="$2" status=none
  rm -f "$1/prepare.bin"
}

# Starts a CPU hog (a busy loop, user time only) on the last core, for measurements "on a busy
# machine"; sets BUSY_PID. bench_stop_busy ends it.
bench_start_busy() {
  local core
  core=$(( $(nproc) - 1 ))
  if command -v taskset >/dev/null; then
    taskset -c "$core" awk 'BEGIN { for (;;) ; }' &
  else
    awk 'BEGIN { for (;;) ; }' &
  fi
  BUSY_PID=$!
}

bench_stop_busy() {
  if [ -n "${BUSY_PID:-}" ]; then
    kill "$BUSY_PID" 2>/dev/null || true
    wait "$BUSY_PID" 2>/dev/null || true
    BUSY_PID=""
  fi
}

# Starts a virtual X display of our own (Xvfb on a free display number), so that the X server's
# own CPU can be counted; sets DISPLAY and XVFB_PID. bench_stop_xvfb ends it.
bench_start_xvfb() {
  rm -f "$WORK/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
  XVFB_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.05; done
  [ -s "$WORK/display" ] || { cat "$WORK/xvfb.log" >&2; return 1; }
  DISPLAY=":$(head -n1 "$WORK/display")"
  export DISPLAY
}

bench_stop_xvfb() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
  fi
}

# CPU seconds of process $1 so far, user and system apart ("user sys"), from /proc/PID/stat.
bench_process_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f %.2f\n", $14 / hz, $15 / hz }' /proc/"$1"/stat
}

# Prints the environment (NAME=value words for `env`) of an updater run with a fresh HOME at $1
# and the XDG folders inside it, so no run sees another's Downloads folder or the user's own.
bench_updater_env() {
  local home=$1
  rm -rf "$home"
  mkdir -p "$home"
  echo HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" \
    XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" TMPDIR="$WORK/tmp" \
    UPDATER_LOG_LEVEL=warning
}

# Publishes release 2.0.0.0 of product $1 for the server at $3: a shell installer that touches
# WORK/installed and exits 0, padded with zeros to $2 MiB (tools/publish.py, into WORK/www).
bench_publish_release() {
  local sku=$1 size_mb=$2 url=$3
  local file="$WORK/tmp/$sku.sh"
  printf '#!/bin/sh\ntouch %s/installed\nexit 0\n' "$WORK" > "$file"
  head -c "$(( size_mb * 1048576 - $(stat -c %s "$file") ))" /dev/zero >> "$file"
  python3 tools/publish.py --out "$WORK/www" --sku "$sku" --version 2.0.0.0 --base-url "$url" \
    "$file" >/dev/null
  rm -f "$file"
}

# CPU nanoseconds of every thread of process $1 so far.
bench_cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'
}
