#!/usr/bin/env bash
# Builds the Debian package from a configured build tree ($1 = its CPackConfig.cmake) into a
# temporary folder, then checks what a user would get from `dpkg -i`:
#   - the control data names the shared-library dependencies: the package of every library the
#     binary links (libpoco..., libzstd1, libssl3 once linked directly) and the X11 libraries
#     JUCE opens;
#   - it recommends the fonts the window's languages need;
#   - the package holds the binary, its message catalogs, the compressed manual page, the README,
#     the copyright file and the compressed changelog, and nothing of the tests, benchmarks or
#     tools;
#   - the manual page is valid roff and documents every option;
#   - the description's synopsis is not repeated as its first line and its lines fit 80 columns;
#     the binary is hardened (PIE, read-only relocations bound at start, fortified libc calls);
#     lintian, when installed, finds no error in the package (its warnings are printed);
#   - the packaged `updater`, run from the unpacked root without arguments, prints the usage and
#     exits with status 1; with LANGUAGE=de it prints it in German (its catalogs are found);
#   - the packaged `updater` updates a product in console mode from a local server: the installer
#     runs silently and the product is started again.
set -euo pipefail
CONFIG=$(readlink -f "$1")

TMP=$(mktemp -d /tmp/package-test.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

if ! cpack --config "$CONFIG" -G DEB -B "$TMP/out" >"$TMP/cpack.log" 2>&1; then
  cat "$TMP/cpack.log" >&2
  fail "cpack could not build the package"
fi
shopt -s nullglob
debs=("$TMP"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, found: ${debs[*]:-none}"
DEB=${debs[0]}
echo "package: $(basename "$DEB")"

dpkg-deb --info "$DEB" >"$TMP/info.txt"
depends=$(sed -n 's/^ Depends: //p' "$TMP/info.txt")
echo "Depends: $depends"
for field in Package: Version: Maintainer: Description: Architecture:; do
  grep -q "^ $field" "$TMP/info.txt" || fail "control data lacks $field"
done
# Whether the package list $1 (a control field's value) names package $2.
lists() { tr ',' '\n' <<<"$1" | sed 's/^ *//; s/ .*//' | grep -qxF "$2"; }
depends_on() { lists "$depends" "$1"; }
# What the binary links (dpkg-shlibdeps' work): every library it names is provided by a
# package in Depends:. That covers the Poco libraries, and OpenSSL's once the binary names it.
dpkg-deb -x "$DEB" "$TMP/root"
needed=$(objdump -p "$TMP/root/usr/bin/updater" | awk '$1 == "NEEDED" { print $2 }')
grep -q '^libPocoNetSSL' <<<"$needed" || fail "the binary does not link Poco's TLS library"
grep -q '^libzstd' <<<"$needed" || fail "the binary does not link libzstd (delta updates)"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for soname in $needed; do
  owner=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | grep -v '^diversion' | head -1 | cut -d: -f1) || true
  [ -n "$owner" ] || owner=$(dpkg -S "*/$soname" 2>/dev/null | head -1 | cut -d: -f1) || true
  [ -n "$owner" ] || fail "no installed package provides $soname"
  depends_on "$owner" || fail "Depends: lacks $owner (for $soname)"
done
# What JUCE opens at run time, which no tool can read from the binary.
for package in libx11-6 libxext6 libxrandr2; do
  depends_on "$package" || fail "Depends: lacks $package (the window needs it)"
done
recommends=$(sed -n 's/^ Recommends: //p' "$TMP/info.txt")
for package in fonts-dejavu-core fonts-noto-cjk; do
  lists "$recommends" "$package" || fail "Recommends: lacks $package (the window's texts need its glyphs)"
done

dpkg-deb --contents "$DEB" | awk '{ print $NF }' | sed 's|^\./||' | grep -v '/$' | sort >"$TMP/files.txt"
{
  cat <<'LIST'
usr/bin/updater
usr/share/doc/updater/README.md
usr/share/doc/updater/changelog.gz
usr/share/doc/updater/copyright
usr/share/doc/updater/docs/window-install-failed.png
usr/share/doc/updater/docs/window-ja.png
usr/share/doc/updater/docs/window.png
LIST
  for language in de es fr it ja pl pt_BR ru zh_CN; do
    echo "usr/share/locale/$language/LC_MESSAGES/updater.mo"
  done
  echo usr/share/man/man1/updater.1.gz
} | LC_ALL=C sort >"$TMP/expected.txt"
LC_ALL=C sort -o "$TMP/files.txt" "$TMP/files.txt"
diff -u "$TMP/expected.txt" "$TMP/files.txt" || fail "the package's files differ from the expected list"

# The package's own description and the binary's hardening, which hold whether or not lintian is
# there to say so.
awk '/^ Description: / { d = 1; print; next } d && /^ [^ ]/ { d = 0 } d' "$TMP/info.txt" >"$TMP/description.txt"
synopsis=$(sed -n '1s/^ Description: //p' "$TMP/description.txt")
first_line=$(sed -n '2s/^  *//p' "$TMP/description.txt")
[ -n "$synopsis" ] && [ -n "$first_line" ] || fail "the description lacks its synopsis or its text"
[ "$synopsis" != "$first_line" ] || fail "the description repeats its synopsis: $synopsis"
long=$(sed '1d' "$TMP/description.txt" | awk 'length > 81')
[ -z "$long" ] || fail "description lines longer than 80 columns: $long"
BINARY="$TMP/root/usr/bin/updater"
# Read into files first: `grep -q` ending a pipe early would fail it under pipefail.
readelf -hlW "$BINARY" >"$TMP/headers.txt"
readelf -dW "$BINARY" >"$TMP/dynamic.txt"
readelf -sW --dyn-syms "$BINARY" >"$TMP/symbols.txt"
grep -q 'Type: *DYN' "$TMP/headers.txt" || fail "the binary is not position-independent (PIE)"
grep -q 'GNU_RELRO' "$TMP/headers.txt" || fail "the binary has no read-only relocations (RELRO)"
grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' "$TMP/dynamic.txt" || fail "the binary's symbols are not bound at start (BIND_NOW)"
grep -q ' UND __[a-z]*_chk@' "$TMP/symbols.txt" || fail "the binary calls no fortified libc function"

if command -v lintian >/dev/null; then
  status=0
  lintian --fail-on error --display-info "$DEB" >"$TMP/lintian.txt" 2>&1 || status=$?
  sed 's/^/lintian: /' "$TMP/lintian.txt"
  [ "$status" -eq 0 ] || fail "lintian found errors in the package"
else
  echo "lintian is not installed: Debian's package checks skipped"
fi

MAN="$TMP/man.1"
gzip -dc "$TMP/root/usr/share/man/man1/updater.1.gz" >"$MAN" || fail "the manual page is not a gzip file"
warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z "$MAN" 2>&1)
[ -z "$warnings" ] || fail "the manual page has roff warnings: $warnings"
for text in '\-\-product\-sku' '\-\-server' '\-\-no\-window' '\-\-help' '\-\-version' UPDATER_LOG_LEVEL \
            SSL_CERT_FILE no_proxy updater.log LANGUAGE share/locale '\-\-installed\-version' \
            '\-\-allow\-downgrade' '\-\-channel' '\-\-check' cohort '\-\-health\-seconds'; do
  grep -qF -- "$text" "$MAN" || fail "the manual page does not mention $text"
done
for status in 0 1 2 3 4 5 6 130; do
  grep -qx "\.B $status" "$MAN" || fail "the manual page does not explain exit status $status"
done

# The packaged binary with the machine's shared libraries, HOME and XDG folders kept apart, in
# English whatever the caller's language.
mkdir -p "$TMP/home"
run=(env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=C.UTF-8
     HOME="$TMP/home" XDG_CONFIG_HOME="$TMP/home/.config" XDG_STATE_HOME="$TMP/home/.local/state"
     XDG_CACHE_HOME="$TMP/home/.cache" XDG_DATA_HOME="$TMP/home/.local/share")
if [ -z "${DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}")
fi
status=0
"${run[@]}" "$TMP/root/usr/bin/updater" >"$TMP/out.txt" 2>"$TMP/err.txt" </dev/null || status=$?
[ "$status" -eq 1 ] || { cat "$TMP/out.txt" "$TMP/err.txt" >&2; fail "exit status $status, expected 1"; }
# Only the start of each line: the option list may grow.
grep -q '^Usage: updater --product-sku SKU' "$TMP/out.txt" ||
  { cat "$TMP/out.txt" >&2; fail "the usage line is missing from standard output"; }
grep -q '^Example: updater --product-sku myproduct' "$TMP/out.txt" ||
  { cat "$TMP/out.txt" >&2; fail "the example line is missing from standard output"; }
# The catalogs as installed, found from the packaged binary's own place.
status=0
"${run[@]}" LANGUAGE=de "$TMP/root/usr/bin/updater" --help >"$TMP/out.txt" 2>"$TMP/err.txt" </dev/null || status=$?
[ "$status" -eq 0 ] || { cat "$TMP/err.txt" >&2; fail "--help ended with status $status"; }
grep -q '^Aufruf: updater --product-sku SKU' "$TMP/out.txt" ||
  { cat "$TMP/out.txt" >&2; fail "LANGUAGE=de: the usage is not German"; }
# A whole update by the packaged binary, in console mode, from a release published with the
# publisher tool on a local static server.
TOOLS=$(cd "$(dirname "$(readlink -f "$0")")/../../tools" && pwd)
cat >"$TMP/Setup.sh" <<SCRIPT
#!/bin/sh
echo "\$*" > "$TMP/installed"
SCRIPT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$TOOLS/publish.py" --out "$TMP/www" --sku PKG-TEST --version 2.0.0.0 \
  --base-url "http://127.0.0.1:$port" "$TMP/Setup.sh" >/dev/null || fail "the release could not be published"
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$TMP/www" >"$TMP/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$TMP"' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
status=0
"${run[@]}" timeout 60 "$TMP/root/usr/bin/updater" --no-window --server "http://127.0.0.1:$port" \
  --product-sku PKG-TEST -- /bin/sh -c "touch '$TMP/relaunched'" >"$TMP/out.txt" 2>"$TMP/err.txt" </dev/null ||
  status=$?
[ "$status" -eq 0 ] || { cat "$TMP/err.txt" >&2; fail "the packaged update ended with status $status"; }
[ "$(cat "$TMP/installed" 2>/dev/null)" = /VERYSILENT ] ||
  { cat "$TMP/err.txt" >&2; fail "the installer did not run silently"; }
[ -e "$TMP/relaunched" ] || { cat "$TMP/err.txt" >&2; fail "the product was not started again"; }
echo "package test passed"
