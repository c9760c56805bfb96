#!/usr/bin/env bash
# Configures and builds into build/ (or $QUILLON_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUILLON_BUILD_DIR:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
