#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
ctest --test-dir "${QUILLON_BUILD_DIR:-build}" --output-on-failure -j"$(nproc)"
# Every test again under AddressSanitizer and UBSan, then the fuzz targets for
# a bounded time; QUILLON_ROBUSTNESS=0 leaves that out of a quick local run.
if [ "${QUILLON_ROBUSTNESS:-1}" != "0" ]; then
  bash scripts/robustness.sh
fi
