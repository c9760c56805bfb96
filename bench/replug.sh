#!/usr/bin/env bash
# Builds the plugin file, quillon-host and quillon-replug-bench into
# build-bench/ (or $QUILLON_BENCH_DIR) and measures an interface that comes
# and goes: time from plugging it back in to the emulator holding all 512 of
# the host's values, and the host's CPU while it is out. Takes about half a
# minute. Extra arguments go to quillon-replug-bench (--rounds N,
# --out-seconds S).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUILLON_BENCH_DIR:-build-bench}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WITH_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target quillon-replug-bench
QT_QPA_PLATFORM=offscreen "$build/bench/quillon-replug-bench" "$@"
