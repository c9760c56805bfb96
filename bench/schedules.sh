#!/usr/bin/env bash
# Schedules a second of the driver fuzz target: builds quillon_fuzz_driver as
# scripts/robustness.sh does (clang, UBSan only; build-fuzz-bench/, or
# $QUILLON_FUZZ_BENCH_DIR) and fuzzes for SECONDS (default 60) over a scratch
# copy of fuzz/corpus/driver, so the committed corpus stays as it is. Prints
# libFuzzer's final counts, the schedules per wall-clock second and per CPU
# second of the fuzzer (which the machine's other work does not lower), and
# the load.
#
#   bench/schedules.sh [SECONDS] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
QUILLON_EXTRA_PACKAGES="${QUILLON_EXTRA_PACKAGES:-} clang libclang-rt-14-dev" bash scripts/setup.sh show
build="${QUILLON_FUZZ_BENCH_DIR:-build-fuzz-bench}"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WITH_FUZZ=ON \
  -DQUILLON_WITH_QT=OFF -DQUILLON_WITH_TESTS=OFF -DQUILLON_FUZZ_SANITIZERS=undefined \
  -DQUILLON_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j2 --target quillon_fuzz_driver
work="$(mktemp -d)"
keep=false
trap '$keep || rm -rf "$work"' EXIT
echo "load: $(uptime)"
start=$(date +%s.%N)
TIMEFORMAT='cpu %U %S'
mkdir "$work/corpus"
status=0
{ time "$build/fuzz/quillon_fuzz_driver" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$@" "$work/corpus" fuzz/corpus/driver 2>"$work/log.txt" ; } \
  2>"$work/time.txt" || status=$?
end=$(date +%s.%N)
if [ "$status" -ne 0 ]; then
  # The schedule that broke an invariant stays, with the fuzzer's log.
  keep=true
  grep -A 30 "^schedule broke" "$work/log.txt" | grep -v "^ *#\|^==" >&2 || tail -n 40 "$work/log.txt" >&2
  echo "schedules: the fuzz target stopped on a finding; input and log kept in $work" >&2
fi
echo "load: $(uptime)"
grep -E "^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)" "$work/log.txt"
runs=$(awk '/^stat::number_of_executed_units/ {print $2}' "$work/log.txt")
read -r _ user system <"$work/time.txt"
awk -v runs="$runs" -v user="$user" -v sys="$system" -v wall="$(echo "$end - $start" | bc)" 'BEGIN {
  cpu = user + sys
  printf "schedules: %d in %.1f s wall (%.0f a second), %.1f CPU s (%.0f per CPU second; goal 5,000)\n",
         runs, wall, runs / wall, cpu, runs / cpu }'
exit "$status"
