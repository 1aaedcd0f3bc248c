#!/usr/bin/env bash
# Checks the message catalogs of the source tree ($1) against its code:
#   - scripts/update-po.sh, run on a copy of the tree, changes nothing but dates: po/updater.pot
#     holds exactly the texts the code marks, and every po/<language>.po has merged them;
#   - every language of po/LINGUAS translates every text, none fuzzy, with the formats ("%s") of
#     the English text (msgfmt --check), and names itself and UTF-8 in its header.
set -euo pipefail
SOURCE=$(readlink -f "$1")
TMP=$(mktemp -d /tmp/catalogs-test.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

mkdir -p "$TMP/tree/scripts"
cp -r "$SOURCE/updater" "$SOURCE/po" "$TMP/tree/"
cp "$SOURCE/CMakeLists.txt" "$TMP/tree/"
cp "$SOURCE/scripts/update-po.sh" "$TMP/tree/scripts/"
"$TMP/tree/scripts/update-po.sh" >"$TMP/update.log" 2>&1 || { cat "$TMP/update.log" >&2; fail "update-po.sh failed"; }
without_dates() { grep -v -e '^"POT-Creation-Date:' -e '^"PO-Revision-Date:' "$1"; }
for file in "$SOURCE"/po/updater.pot "$SOURCE"/po/*.po; do
  name=$(basename "$file")
  diff -u <(without_dates "$file") <(without_dates "$TMP/tree/po/$name") >&2 ||
    fail "po/$name is not in line with the code: run scripts/update-po.sh (and translate what it marks)"
done

count=0
while read -r language; do
  case "$language" in ''|'#'*) continue ;; esac
  count=$((count + 1))
  po="$SOURCE/po/$language.po"
  [ -f "$po" ] || fail "po/LINGUAS names $language, but po/$language.po is missing"
  statistics=$(LC_ALL=C msgfmt --check --statistics --output-file=/dev/null "$po" 2>&1) ||
    fail "po/$language.po: $statistics"
  [[ "$statistics" =~ ^[0-9]+\ translated\ messages?\.$ ]] || fail "po/$language.po is not complete: $statistics"
  msgcmp "$po" "$SOURCE/po/updater.pot" 2>"$TMP/msgcmp.txt" ||
    { cat "$TMP/msgcmp.txt" >&2; fail "po/$language.po lacks texts"; }
  grep -qx "\"Language: $language\\\\n\"" "$po" || fail "po/$language.po does not name its language $language"
  grep -qx '"Content-Type: text/plain; charset=UTF-8\\n"' "$po" || fail "po/$language.po is not UTF-8"
done <"$SOURCE/po/LINGUAS"
[ "$count" -gt 0 ] || fail "po/LINGUAS names no language"
echo "catalogs test passed: $count languages"
