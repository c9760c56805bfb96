#!/usr/bin/env bash
# The x64 Quillon.dll in quillon-host.exe under Wine while the interface
# floods DMX-In at the line's full rate and the host's DMX-In handler takes
# a millisecond over each value (`dmxin-work 1`; each value is also a message
# box the scripted host answers): how long a `set` line takes to be answered
# and to reach the wire, and a `disable` line to be answered and to switch
# the interface off. Each round is one run of the Wine suite's flood test
# (WineFlood.DmxInFloodLeavesTheHostItsTurn, a fresh prefix copied from the
# template, a fresh host), which records the four times as test properties;
# at the end, p50 and max of each over the rounds.
#
#   bash bench/flood-wine.sh [--rounds N]      (10 rounds, ~20 s each)
#
# Builds the test tree with the cross build (Release, build-wine-bench/, or
# $QUILLON_WINE_BENCH_DIR) with at most two jobs, after scripts/setup.sh has
# installed what is missing, and makes the suite's template prefix there once
# (minutes where 32-bit programs run through qemu). QUILLON_KEEP_WINE_PREFIX=1
# keeps each round's prefix, with the plugin's log, for a look.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=10
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    *) echo "usage: bash bench/flood-wine.sh [--rounds N]" >&2; exit 2 ;;
  esac
done
bash scripts/setup.sh
# Absolute: Wine takes the template prefix only as an absolute path.
build="$(realpath -m "${QUILLON_WINE_BENCH_DIR:-build-wine-bench}")"
cmake --preset default -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 2 ? $(nproc) : 2 ))" --target quillon_wine_tests
suite="$build/tests/wine/quillon_wine_tests"
if [ ! -f "$build/wine-template/quillon-template-ready" ]; then
  echo "making the template prefix in $build/wine-template"
  "$suite" --make-template "$build/wine-template"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
properties="set_answered_ms set_to_wire_ms disable_answered_ms disable_to_off_ms"
touch "$work/all"
failed=0
echo "load: $(uptime)"
for round in $(seq 1 "$rounds"); do
  xml="$work/round-$round.xml"
  if ! "$suite" --gtest_filter='WineFlood.DmxInFloodLeavesTheHostItsTurn' --gtest_output="xml:$xml" \
      >"$work/round-$round.out" 2>&1; then
    # A failed round counts in no figure; the others go on.
    failed=$((failed + 1))
    echo "round $round failed (load $(cut -d' ' -f1-3 /proc/loadavg)):" >&2
    grep -A12 'Failure' "$work/round-$round.out" | head -40 >&2
    continue
  fi
  if grep -q 'Wine tests skipped' "$work/round-$round.out"; then
    grep 'Wine tests skipped' "$work/round-$round.out" >&2
    exit 1
  fi
  line="round $round:"
  for p in $properties; do
    v="$(grep -o "name=\"$p\" value=\"[0-9]*\"" "$xml" | head -1 | grep -o '[0-9]*"$' | tr -d '"')"
    echo "$p $v" >>"$work/all"
    line="$line $p=$v"
  done
  echo "$line  (load $(cut -d' ' -f1-3 /proc/loadavg))"
done
echo "load: $(uptime)"
echo
printf '%-22s %8s %8s %8s   %s\n' "time (ms)" "p50" "max" "rounds" "goal"
for p in $properties; do
  sort -n <(awk -v p="$p" '$1 == p { print $2 }' "$work/all") >"$work/$p"
  n="$(wc -l <"$work/$p")"
  [ "$n" -gt 0 ] || continue
  p50="$(sed -n "$(( (n - 1) / 2 + 1 ))p" "$work/$p")"
  max="$(tail -1 "$work/$p")"
  goal=""
  case "$p" in
    set_to_wire_ms | disable_to_off_ms)
      if [ "$max" -le 100 ]; then goal="met (<= 100 ms each round)"; else goal="MISSED (<= 100 ms each round)"; fi ;;
  esac
  printf '%-22s %8s %8s %8s   %s\n' "$p" "$p50" "$max" "$n" "$goal"
done
if [ "$failed" -gt 0 ]; then
  echo "$failed of $rounds rounds failed (above); the figures are of the others"
  exit 1
fi
