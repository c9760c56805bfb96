#!/usr/bin/env bash
# Builds the plugin file, quillon-emu and quillon-line-bench through the
# `bench` preset (build-bench/, or $QUILLON_BENCH_DIR) and measures the plugin
# against the emulator on a pseudo-terminal paced at 11,520 bytes a second:
# sustained output, CPU per line-second out and in, round trip, overload
# (each channel's staleness), memory, and a DMX-In flood (the host's calls
# and its memory while the interface floods it). Takes about four minutes.
# After an overload run it draws docs/line-overload-staleness.png from it.
# Extra arguments go to quillon-line-bench (e.g. --seconds 5 overload, or
# flood alone).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/prepare.sh quillon-line-bench
echo "load: $(uptime)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The plugin shows each DMX-In value in a message box, which without a screen
# is one line on standard error: thousands a second, kept out of the table.
QT_QPA_PLATFORM=offscreen "$build/bench/quillon-line-bench" --plot-data "$work" "$@" 2>"$work/boxes"
echo "(message-box lines on standard error: $(grep -vc '^quillon-line-bench:' "$work/boxes" || true))"
grep '^quillon-line-bench:' "$work/boxes" >&2 || true
echo "load: $(uptime)"
if [ -s "$work/overload-staleness.dat" ]; then
  gnuplot <<PLOT
set terminal pngcairo size 1000,460 font "sans,11" background "white"
set output "docs/line-overload-staleness.png"
set title "Overload, 512 channels x 44 Hz: each channel's staleness at the interface (5 ms samples, 100 ms windows)"
set xlabel "seconds into the run"
set ylabel "staleness (ms)"
set yrange [0:*]
set key below horizontal
set grid ytics
plot "$work/overload-staleness.dat" using 1:4 with steps lw 1.5 lc rgb "#c0392b" title "max", \
     "" using 1:3 with steps lw 1.5 lc rgb "#e67e22" title "p99", \
     "" using 1:2 with steps lw 1.5 lc rgb "#2e86c1" title "p50", \
     155 with lines dt 2 lc rgb "#e67e22" title "p99 goal 155 ms", \
     250 with lines dt 2 lc rgb "#c0392b" title "max goal 250 ms"
PLOT
  echo "picture: docs/line-overload-staleness.png"
fi
