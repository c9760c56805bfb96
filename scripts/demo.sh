#!/usr/bin/env bash
# Builds the plugin and runs a short show against the interface emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build="${QUILLON_BUILD_DIR:-build}"
if [ ! -x "$build/tools/host/quillon-host" ]; then
  echo "demo: the scripted host is not built yet; the unit tests are:" >&2
  ctest --test-dir "$build" --output-on-failure
  exit 0
fi
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
exec "$build/tools/host/quillon-host" --plugin "$build/Quillon.so" --emulate docs/demo.show
