#!/usr/bin/env bash
# Builds everything and runs every test.
#
# The set-up has installed everything the tests need, so a test that skips
# here is a fault and fails the run, unless it cannot run on this machine at
# all (a test that needs root, when not root; the x86 Wine suite and the x86
# installer's test, when the set-up said it could not make this machine run
# 32-bit programs; the hand-given seed of the simulation). scripts/skips.sh lists every skip and
# its reason either way; QUILLON_ALLOW_SKIPS=1 only lists them (not on CI).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUILLON_BUILD_DIR:-build}"
notes="$(mktemp)"
trap 'rm -f "$notes"' EXIT
source scripts/stage-times.sh
stage "set-up (packages)"
bash scripts/setup.sh 2> >(tee "$notes" >&2)
stage "build (Linux, Windows x64 and x86)"
bash scripts/build.sh
stage "tests"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export QUILLON_SETUP_NOTES="$notes"
# The Wine suites (label wine: their template prefix, the x64 and x86 suites,
# the installers) run beside everything else. Where 32-bit programs run only
# through qemu, the x86 suite alone keeps one core busy for ten minutes and
# more (on a busy machine 35), while the rest of the tests and the sanitizer
# run after them need little more than the other core.
wine_log="$build/ctest-wine.log"
ctest --preset default --test-dir "$build" -L wine -j"$(nproc)" --output-junit ctest-wine-junit.xml \
  >"$wine_log" 2>&1 &
wine_pid=$!
trap 'kill "$wine_pid" 2>/dev/null || true; rm -f "$notes"' EXIT
status=0
ctest --preset default --test-dir "$build" -LE wine -j"$(nproc)" --output-junit ctest-junit.xml || status=$?
bash scripts/skips.sh --strict-unless-allowed "$build/ctest-junit.xml" || status=1
# Every test again under AddressSanitizer and UBSan (what skips there is
# checked the same way), then the fuzz targets for a bounded time;
# QUILLON_ROBUSTNESS=0 leaves that out of a quick local run.
robustness_times=""
if [ "$status" -eq 0 ] && [ "${QUILLON_ROBUSTNESS:-1}" != "0" ]; then
  stage "sanitizers and fuzzing (beside the Wine suites)"
  robustness_times="$(mktemp)"
  QUILLON_STAGE_TIMES="$robustness_times" bash scripts/robustness.sh || status=$?
fi
stage "waiting for the Wine suites"
wine_status=0
wait "$wine_pid" || wine_status=$?
echo "test: the Wine suites (label wine), run beside the others:"
cat "$wine_log"
[ "$wine_status" -eq 0 ] || status=1
bash scripts/skips.sh --strict-unless-allowed "$build/ctest-wine-junit.xml" || status=1
stage_report
if [ -n "$robustness_times" ]; then
  cat "$robustness_times"
  rm -f "$robustness_times"
fi
echo "  the slowest tests:"
slowest "$build/ctest-junit.xml"
echo "  the slowest Wine tests (from the start of the tests):"
slowest "$build/ctest-wine-junit.xml"
exit "$status"
