#!/usr/bin/env bash
# The README's first command: installs the dependencies, builds, publishes a sample product on a
# local static web server and lets the updater update it, in its window on your display (or on a
# virtual one when there is none), then prints what happened and where the screenshot is.
#
# What runs:
#   1. scripts/install-deps.sh, then scripts/build.sh for the `updater` target alone (the program
#      and its message catalogs; the publisher is a Python script): no test or benchmark is built.
#      Build folder: $BUILD_DIR, default build/; its options are left as they are.
#   2. A sample product: "sample-product.sh" version 1.0 installed in a temporary folder, and a
#      release 2.0 of it packed as a small shell-script installer ("installs" the new script when
#      run with /VERYSILENT, after a short pause so the window can be seen).
#   3. A signed release: tools/publish.py --new-key makes a throwaway Ed25519 key, the updater is
#      rebuilt with its public key as UPDATER_RELEASE_PUBLIC_KEYS (one small compile and a link;
#      the build folder's own setting is put back when the demo ends), and tools/publish.py --sign
#      writes the signed release into a folder served by python3's http.server on 127.0.0.1 with
#      a free port. Plain HTTP on the loopback is fine for a demo; a real resources server is
#      reached over HTTPS (the built-in default).
#   4. First a forged answer (the signed one with its version changed) is offered: the updater
#      refuses it at start-up with exit status 1, before a window or a download.
#   5. updater --server http://127.0.0.1:PORT --product-sku DEMO -- <sample product> --updated
#      with HOME and the XDG folders in a temporary folder, so your own Downloads folder and logs
#      are not touched. The updater checks the signature, downloads, checks and runs the
#      installer, then starts the new product in its place, which prints a line and exits.
#
# Settings (environment): BUILD_DIR, DEMO_SCREENSHOT (default $BUILD_DIR/demo/window.png),
# DEMO_USE_XVFB=1 to use a virtual display even when DISPLAY is set.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
TARGETS=updater scripts/build.sh
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
UPDATER="$BUILD_DIR/updater/updater"
if [ ! -x "$UPDATER" ]; then
  echo "demo: $UPDATER was not built (is UPDATER_BUILD_APP off?)" >&2
  exit 1
fi

OUT_DIR="$BUILD_DIR/demo"
SCREENSHOT=${DEMO_SCREENSHOT:-$OUT_DIR/window.png}
mkdir -p "$OUT_DIR" "$(dirname "$SCREENSHOT")"
rm -f "$SCREENSHOT"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/updater-demo.XXXXXX")
SERVER_PID=""
XVFB_PID=""
SHOOTER_PID=""
# The build folder's own release keys, put back (and the updater rebuilt) when the demo ends.
KEYS_BEFORE=$(sed -n 's/^UPDATER_RELEASE_PUBLIC_KEYS:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
KEYS_CHANGED=""
restore_keys() {
  [ -n "$KEYS_CHANGED" ] || return 0
  echo "demo: putting back this build's release keys ('$KEYS_BEFORE') and rebuilding the updater"
  cmake -S "$ROOT" -B "$BUILD_DIR" "-DUPDATER_RELEASE_PUBLIC_KEYS=$KEYS_BEFORE" >/dev/null &&
    cmake --build "$BUILD_DIR" --target updater -j "${JOBS:-2}" >/dev/null
}
cleanup() {
  for pid in $SHOOTER_PID $SERVER_PID $XVFB_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  restore_keys || echo "demo: could not rebuild the updater; run scripts/build.sh" >&2
  rm -rf "$WORK"
}
trap cleanup EXIT

INSTALL_DIR="$WORK/installed"
RELEASE_DIR="$WORK/release"
WWW="$WORK/www"
DEMO_HOME="$WORK/home"
mkdir -p "$INSTALL_DIR" "$RELEASE_DIR" "$WWW" "$DEMO_HOME"

# --- the sample product, version 1.0, as installed -------------------------------------------
write_product() {  # $1 = version, $2 = file
  cat >"$2" <<EOF
#!/bin/sh
# Sample product of the updater demo.
echo "sample product $1 started with arguments: \$*"
EOF
  chmod +x "$2"
}
write_product 1.0.0.0 "$INSTALL_DIR/sample-product.sh"

# --- release 2.0: a shell-script installer carrying the new product ---------------------------
write_product 2.0.0.0 "$RELEASE_DIR/sample-product.sh"
{
  cat <<EOF
#!/bin/sh
# Installer of the demo's sample product 2.0 ("/VERYSILENT" means: no questions asked).
[ "\$1" = "/VERYSILENT" ] || echo "sample installer: interactive mode (no questions here either)"
sleep 2   # long enough to see "Install in progress..."
cat > "$INSTALL_DIR/sample-product.sh.new" <<'PRODUCT'
EOF
  cat "$RELEASE_DIR/sample-product.sh"
  cat <<EOF
PRODUCT
chmod +x "$INSTALL_DIR/sample-product.sh.new" && mv "$INSTALL_DIR/sample-product.sh.new" "$INSTALL_DIR/sample-product.sh"
echo "sample installer: installed version 2.0.0.0 into $INSTALL_DIR" >&2
EOF
} >"$RELEASE_DIR/SampleProductSetup.sh"

# --- a static web server on a free loopback port ----------------------------------------------
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$WWW" >"$WORK/http.log" 2>&1 &
SERVER_PID=$!
PORT=""
for _ in $(seq 100); do
  PORT=$(sed -n 's/.*port \([0-9][0-9]*\).*/\1/p' "$WORK/http.log" | head -1)
  [ -n "$PORT" ] && break
  sleep 0.1
done
if [ -z "$PORT" ]; then
  echo "demo: the local web server did not start:" >&2
  cat "$WORK/http.log" >&2
  exit 1
fi
BASE_URL="http://127.0.0.1:$PORT"

# --- a signed release: a throwaway key, an updater that requires it ----------------------------
DEMO_KEY=$(python3 tools/publish.py --new-key "$WORK/release-key.pem")
echo "demo: throwaway release key made; building the updater with UPDATER_RELEASE_PUBLIC_KEYS=$DEMO_KEY"
KEYS_CHANGED=1
cmake -S . -B "$BUILD_DIR" "-DUPDATER_RELEASE_PUBLIC_KEYS=$DEMO_KEY" >/dev/null
cmake --build "$BUILD_DIR" --target updater -j "${JOBS:-2}" >/dev/null
python3 tools/publish.py --out "$WWW" --sku DEMO --version 2.0.0.0 --name "Sample Product" \
  --base-url "$BASE_URL" --sign "$WORK/release-key.pem" "$RELEASE_DIR/SampleProductSetup.sh"
ANSWER="$WWW/api/resources/soft/DEMO/windows/latest"

# --- a display: yours, or a virtual one --------------------------------------------------------
if [ -n "${DISPLAY:-}" ] && [ -z "${DEMO_USE_XVFB:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "demo: showing the window on your display $DISPLAY"
else
  exec 3>"$WORK/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
  XVFB_PID=$!
  exec 3>&-
  for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
  DISPLAY=":$(head -1 "$WORK/display")"
  export DISPLAY
  echo "demo: no display available, using a virtual one ($DISPLAY); see the screenshot afterwards"
fi

# A forged answer first: the signed item with another version. The updater must refuse it.
cp "$ANSWER" "$WORK/signed-answer"
python3 - "$ANSWER" <<'PYJSON'
import json, sys
with open(sys.argv[1]) as f:
    answer = json.load(f)
answer["resources"][0]["version"] = "9.9.9.9"
with open(sys.argv[1], "w") as f:
    json.dump(answer, f)
PYJSON
echo "demo: offering a forged answer (version changed after signing)"
set +e
env HOME="$DEMO_HOME" XDG_CONFIG_HOME="$DEMO_HOME/.config" XDG_STATE_HOME="$DEMO_HOME/.local/state" \
  XDG_CACHE_HOME="$DEMO_HOME/.cache" XDG_DATA_HOME="$DEMO_HOME/.local/share" UPDATER_LOG_LEVEL=info \
  "$UPDATER" --server "$BASE_URL" --product-sku DEMO -- "$INSTALL_DIR/sample-product.sh" --updated \
  >"$OUT_DIR/forged-output.txt" 2>"$OUT_DIR/forged.log"
FORGED_STATUS=$?
set -e
FORGED_DOWNLOADS=$(grep -c "GET /files/" "$WORK/http.log" || true)
cp "$WORK/signed-answer" "$ANSWER"

# Screenshot of the window while the update runs (once it is on screen and shows the install).
(
  for _ in $(seq 200); do
    wid=$(xdotool search --onlyvisible --name '^Auto Update$' 2>/dev/null | head -1 || true)
    if [ -n "$wid" ]; then
      sleep 1
      import -window "$wid" "$SCREENSHOT" 2>/dev/null || import -window root "$SCREENSHOT"
      exit 0
    fi
    sleep 0.1
  done
) &
SHOOTER_PID=$!

# --- the update ----------------------------------------------------------------------------------
echo "demo: before the update: $("$INSTALL_DIR/sample-product.sh")"
echo "demo: running: updater --server $BASE_URL --product-sku DEMO -- $INSTALL_DIR/sample-product.sh --updated"
set +e
env HOME="$DEMO_HOME" XDG_CONFIG_HOME="$DEMO_HOME/.config" XDG_STATE_HOME="$DEMO_HOME/.local/state" \
  XDG_CACHE_HOME="$DEMO_HOME/.cache" XDG_DATA_HOME="$DEMO_HOME/.local/share" \
  UPDATER_LOG_LEVEL=info \
  "$UPDATER" --server "$BASE_URL" --product-sku DEMO -- "$INSTALL_DIR/sample-product.sh" --updated \
  2>"$OUT_DIR/updater.log" | tee "$OUT_DIR/output.txt"
STATUS=${PIPESTATUS[0]}
set -e
wait "$SHOOTER_PID" 2>/dev/null || true
SHOOTER_PID=""

echo
echo "demo: what happened"
if [ "$FORGED_STATUS" -eq 1 ] && [ "$FORGED_DOWNLOADS" -eq 0 ] &&
   grep -q "Release signature missing or invalid" "$OUT_DIR/forged.log" &&
   ! grep -q "Updater window shown" "$OUT_DIR/forged.log"; then
  echo "  forged answer:        refused at start-up, exit status 1, no window, no download"
else
  echo "  forged answer:        NOT refused as expected (exit status $FORGED_STATUS," \
    "$FORGED_DOWNLOADS downloads); see $OUT_DIR/forged.log"
fi
grep -h "Release signature" "$OUT_DIR/forged.log" | sed 's/^/  log: /' || true
echo "  signed release:       accepted (key $DEMO_KEY built into the updater for this demo)"
echo "  exit status:          $STATUS (the relaunched product's own status: the updater became it)"
grep -E "State for product|Installation of|Launch download" "$OUT_DIR/updater.log" | sed 's/^/  log: /' || true
echo "  installed product:    $("$INSTALL_DIR/sample-product.sh")"
echo "  left in Downloads:    $(ls -A "$DEMO_HOME/Downloads" 2>/dev/null | tr '\n' ' ')(installer and .confirm are deleted after a complete install)"
echo "  server requests:"
sed -n 's/.*"\(GET [^"]*\)".*/    \1/p' "$WORK/http.log"
if [ -s "$SCREENSHOT" ]; then
  echo "  screenshot:           $SCREENSHOT"
else
  echo "  screenshot:           none taken (the window closed too quickly)"
fi
echo "  full updater log:     $OUT_DIR/updater.log"
