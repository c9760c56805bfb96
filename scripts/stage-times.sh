#!/usr/bin/env bash
# What a run's time went to: sourced by scripts/test.sh and
# scripts/robustness.sh. `stage NAME` closes the stage under way (its time is
# noted under NAME's predecessor) and opens NAME; `stage_report` closes the
# last one and prints every stage with its minutes and seconds, and
# `slowest JUNIT [N]` prints the N (5) slowest tests of a ctest JUnit file.
stage_names=()
stage_seconds=()
stage_current=""
stage_started=$SECONDS

stage() {
  if [ -n "$stage_current" ]; then
    stage_names+=("$stage_current")
    stage_seconds+=($((SECONDS - stage_started)))
  fi
  stage_current="$1"
  stage_started=$SECONDS
}

stage_report() {
  stage ""
  echo "time: what the run took, stage by stage"
  local i
  for i in "${!stage_names[@]}"; do
    printf '  %-44s %3d min %02d s\n' "${stage_names[$i]}" $((stage_seconds[i] / 60)) $((stage_seconds[i] % 60))
  done
}

slowest() {
  local junit="$1" n="${2:-5}"
  [ -f "$junit" ] || return 0
  grep -o '<testcase name="[^"]*" classname="[^"]*" time="[^"]*"' "$junit" \
    | sed 's/<testcase name="\([^"]*\)".* time="\([^"]*\)"/\2 \1/' \
    | sort -rn | awk -v n="$n" 'NR <= n { printf "    %8.1f s  %s\n", $1, $2 }'
}
