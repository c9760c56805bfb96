#!/usr/bin/env bash
# Builds the plugin file, quillon-ola and quillon-ola-bench through the
# `bench` preset (build-bench/, or $QUILLON_BENCH_DIR) and measures the bridge
# through a real olad: a console sending a full universe that changes every
# channel, 44 frames a second for 30 s, against the emulator paced at the
# line's 11,520 bytes a second: each channel's staleness at the interface
# (p50/p99/max of 5 ms samples), the bridge's CPU; the bridge's CPU with
# frames that change nothing; then, on a free line, the way from olad handing
# a frame to the bridge to its command written to the port (the bridge's
# --timing lines), and on to the emulator reading it. Takes about
# 55 s after the build. Installs ola and libola-dev when
# missing. Extra arguments go to quillon-ola-bench (--seconds N, --samples N).
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLON_EXTRA_PACKAGES="${QUILLON_EXTRA_PACKAGES:-} ola libola-dev iproute2" source bench/prepare.sh quillon-ola-bench
echo "load: $(uptime)"
"$build/bench/quillon-ola-bench" "$@"
echo "load: $(uptime)"
