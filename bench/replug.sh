#!/usr/bin/env bash
# Builds the plugin file, quillon-host and quillon-replug-bench through the
# `bench` preset (build-bench/, or $QUILLON_BENCH_DIR) and measures an
# interface that comes and goes, the emulator paced at the line's 11,520 bytes
# a second: each round, the time from plugging it back in to the emulator
# holding all 512 of the host's values, then the host's CPU while it is out.
# Draws docs/replug-rounds.png. Takes about half a minute. Extra arguments go
# to quillon-replug-bench (--rounds N, --out-seconds S).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/prepare.sh quillon-replug-bench
echo "load: $(uptime)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
QT_QPA_PLATFORM=offscreen "$build/bench/quillon-replug-bench" --plot-data "$work" "$@"
echo "load: $(uptime)"
gnuplot <<PLOT
set terminal pngcairo size 1000,460 font "sans,11" background "white"
set output "docs/replug-rounds.png"
set title "Plugged back in: time to a restored universe of 512 channels, paced line"
set xlabel "round"
set ylabel "ms after plugging in"
set yrange [0:*]
set xtics 1
set key below horizontal
set grid ytics
set style fill solid 0.8 noborder
set boxwidth 0.7
plot "$work/replug-rounds.dat" using 1:3 with boxes lc rgb "#e67e22" title "restored universe", \
     "" using 1:2 with boxes lc rgb "#2e86c1" title "first command (the link's look found the port)", \
     1500 with lines dt 2 lc rgb "#c0392b" title "goal 1.5 s"
PLOT
echo "picture: docs/replug-rounds.png"
