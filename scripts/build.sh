#!/usr/bin/env bash
# Configures and builds everything into build/ (or $BUILD_DIR) with two parallel jobs.
# Extra arguments go to CMake's configure step (for example -DUPDATER_SANITIZE=address).
# TARGETS (blank-separated) builds only those targets and what they need; default: everything.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@"
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" ${TARGETS:+--target $TARGETS}
