#!/usr/bin/env bash
# Builds the micro benchmarks into build-bench/ (or $QUILLON_BENCH_DIR) and
# runs them: CPU time per operation against the wire time of the same work,
# writing the real log file into a temporary plugin folder.
# Extra arguments go to the benchmark, e.g. --benchmark_filter=LogLine.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUILLON_BENCH_DIR:-build-bench}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WITH_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target quillon_bench
"$build/bench/quillon_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_color=false "$@"
