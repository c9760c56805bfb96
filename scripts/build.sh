#!/usr/bin/env bash
# Configures (the CMake preset "default") and builds into build/ (or
# $QUILLON_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUILLON_BUILD_DIR:-build}"
cmake --preset default -B "$build" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
