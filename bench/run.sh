#!/usr/bin/env bash
# Builds the micro benchmarks through the `bench` preset (build-bench/, or
# $QUILLON_BENCH_DIR) and runs them: CPU time per operation against the wire
# time of the same work, writing the real log file into a temporary plugin
# folder. Extra arguments go to the benchmark, e.g. --benchmark_filter=LogLine.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/prepare.sh quillon_bench
echo "load: $(uptime)"
"$build/bench/quillon_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_color=false "$@"
