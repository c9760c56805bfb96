#!/usr/bin/env bash
# Builds the plugin file, quillon-emu and quillon-line-bench into build-bench/
# (or $QUILLON_BENCH_DIR) and measures the plugin against the emulator on a
# pseudo-terminal paced at 11,520 bytes a second: sustained output, CPU per
# line-second out and in, round trip, overload. Takes about two minutes.
# Extra arguments go to quillon-line-bench (e.g. --seconds 5 roundtrip).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUILLON_BENCH_DIR:-build-bench}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WITH_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target quillon-line-bench
# The plugin shows each DMX-In value in a message box, which without a screen
# is one line on standard error: thousands a second, kept out of the table.
boxes="$(mktemp)"
trap 'rm -f "$boxes"' EXIT
QT_QPA_PLATFORM=offscreen "$build/bench/quillon-line-bench" "$@" 2>"$boxes"
echo "(message-box lines on standard error: $(wc -l <"$boxes"))"
