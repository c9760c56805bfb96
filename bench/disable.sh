#!/usr/bin/env bash
# Builds the plugin file, quillon-host and quillon-disable-bench through the
# `bench` preset (build-bench/, or $QUILLON_BENCH_DIR) and measures what a
# Disable costs against an adapter that takes bytes every 16 ms: from the
# call to its return and to the switch-off taken, quiet and after an
# overload. Takes about half a minute. Extra arguments go to the bench
# (--rounds N).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/prepare.sh quillon-disable-bench
echo "load: $(uptime)"
"$build/bench/quillon-disable-bench" "$@"
echo "load: $(uptime)"
