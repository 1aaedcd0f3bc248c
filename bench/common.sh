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

# Serves WORK/www on 127.0.0.1:$1 and waits (up to 5 s) until the file at path $2 answers; only
# its first byte is asked for, so a large file costs nothing here.
bench_start_nginx() {
  local port=$1 probe=$2
  chmod -R a+rX "$WORK/www"
  cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  server {
    listen 127.0.0.1:$port;
    root $WORK/www;
  }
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
