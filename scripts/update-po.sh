#!/usr/bin/env bash
# Brings the message catalogs in line with the code: xgettext collects the texts marked in
# updater/ (Translatable, ForWindow and ForConsole with a literal) into po/updater.pot, and
# msgmerge merges that template into every po/<language>.po of po/LINGUAS, where a new text
# appears untranslated and a changed one marked fuzzy. Translate those, then build (msgfmt
# compiles the catalogs) and run `ctest -R po_catalogs`, which fails while a text lacks its
# translation. Needs gettext.
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^project(Updater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# File names only as locations: moving a text inside its file leaves the catalogs unchanged.
xgettext --language=C++ --from-code=UTF-8 --keyword= --keyword=Translatable --keyword=ForWindow \
         --keyword=ForConsole --add-comments=TRANSLATORS: --add-location=file --sort-by-file \
         --package-name=updater --package-version="$version" --copyright-holder=Velmora \
         --msgid-bugs-address=updater@velmora.example \
         --output=po/updater.pot updater/*.h updater/*.cpp
sed -i '1s/.*/# The texts of the updater that a user reads, in English (the template of po\/*.po)./' po/updater.pot
while read -r language; do
  case "$language" in ''|'#'*) continue ;; esac
  if [ -f "po/$language.po" ]; then
    msgmerge --quiet --update --backup=none --add-location=file po/$language.po po/updater.pot
  else
    msginit --no-translator --locale="$language.UTF-8" --input=po/updater.pot --output-file=po/$language.po
  fi
done < po/LINGUAS
