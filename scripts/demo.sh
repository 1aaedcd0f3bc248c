#!/usr/bin/env bash
# The README's first command: installs dependencies, builds, and runs the updater.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if [ -x build/updater/updater_artefacts/updater ] || [ -x build/updater/updater ]; then
  exe=$(ls build/updater/updater_artefacts/*/updater build/updater/updater_artefacts/updater 2>/dev/null | head -1)
  "$exe" || true
else
  echo "demo: the updater application is not built yet"
fi
