#!/usr/bin/env bash
# Robustness run: the whole build and its tests once more with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer (in build-asan/, or
# $QUILLON_ASAN_DIR), then each of the three fuzz targets for a bounded time
# ($QUILLON_FUZZ_SECONDS, 60 s by default) over its committed corpus, and
# every input the fuzzers kept once more through the AddressSanitizer build.
# The fuzzing itself runs on targets built with UndefinedBehaviorSanitizer
# only (in <build>-fuzz/): AddressSanitizer makes each input about eight times
# slower, so the replay catches what it would catch at a fraction of the
# time. Any sanitizer report, failing test or fuzz finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUILLON_ASAN_DIR:-build-asan}"
seconds="${QUILLON_FUZZ_SECONDS:-60}"
jobs="$(nproc)"
source scripts/stage-times.sh
# scripts/test.sh names a file for these stages' times; alone, they are printed.
report_times() {
  if [ -n "${QUILLON_STAGE_TIMES:-}" ]; then
    stage_report | tail -n +2 | sed 's/^  /  - /' >"$QUILLON_STAGE_TIMES"
  else
    stage_report
  fi
}
trap report_times EXIT

stage "sanitizers: build"
cmake --preset sanitizers -B "$build" >/dev/null
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
stage "sanitizers: tests"
echo "robustness: tests under AddressSanitizer and UndefinedBehaviorSanitizer"
status=0
ctest --preset sanitizers --test-dir "$build" -j"$jobs" --output-junit ctest-junit.xml || status=$?
# A test that skips here skips for the same reasons as in the plain run
# (scripts/test.sh passes on what the set-up said in QUILLON_SETUP_NOTES).
bash scripts/skips.sh --strict-unless-allowed "$build/ctest-junit.xml" || status=1
[ "$status" -eq 0 ] || exit "$status"

stage "fuzzing: build"
fast="$build-fuzz"
cmake --preset fuzz-ubsan -B "$fast" >/dev/null
cmake --build "$fast" -j"$jobs"

# A small quarantine keeps the replay from paging through hundreds of MB.
stage "fuzzing: three targets and their inputs replayed"
for target in decoder driver settings; do
  work="$build/fuzz-work/$target"
  mkdir -p "$work"
  echo "robustness: fuzzing $target for ${seconds} s"
  # The decoder's longest message is a version answer of about a hundred
  # bytes; 256-byte inputs reach the text cap and every split, and run
  # about 60% more inputs a second than libFuzzer's default 4 KB.
  limit=()
  [ "$target" = decoder ] && limit=(-max_len=256)
  "$fast/fuzz/quillon_fuzz_$target" "${limit[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work" "fuzz/corpus/$target" 2>"$work/log.txt" \
    || { tail -n 60 "$work/log.txt"; echo "robustness: fuzz target $target failed; input kept in $work" >&2; exit 1; }
  grep -E "^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)" "$work/log.txt" || true
  echo "robustness: every kept $target input under AddressSanitizer"
  ASAN_OPTIONS="$ASAN_OPTIONS:quarantine_size_mb=16" \
    "$build/fuzz/quillon_fuzz_$target" -runs=0 -timeout=30 -artifact_prefix="$work/" "$work" "fuzz/corpus/$target" \
    2>"$work/replay.txt" \
    || { tail -n 60 "$work/replay.txt"; echo "robustness: $target input failed under AddressSanitizer" >&2; exit 1; }
done
echo "robustness: done"
