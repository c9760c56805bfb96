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
bash scripts/setup.sh 2> >(tee "$notes" >&2)
bash scripts/build.sh
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
status=0
ctest --preset default --test-dir "$build" -j"$(nproc)" --output-junit ctest-junit.xml || status=$?
export QUILLON_SETUP_NOTES="$notes"
bash scripts/skips.sh --strict-unless-allowed "$build/ctest-junit.xml" || status=1
[ "$status" -eq 0 ] || exit "$status"
# Every test again under AddressSanitizer and UBSan (what skips there is
# checked the same way), then the fuzz targets for a bounded time;
# QUILLON_ROBUSTNESS=0 leaves that out of a quick local run.
if [ "${QUILLON_ROBUSTNESS:-1}" != "0" ]; then
  bash scripts/robustness.sh
fi
