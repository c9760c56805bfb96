#!/usr/bin/env bash
# clang-tidy with the committed .clang-tidy over the sources a build compiles
# under src/ and tools/ (its compile_commands.json), two files at a time; or
# over the files named after the build folder. Any finding fails.
#   check-tidy.sh BUILD_DIR [FILE...]
# Exits 77 (a skip) when clang-tidy is not installed.
set -euo pipefail
build="${1:?usage: check-tidy.sh BUILD_DIR [FILE...]}"
shift
root="$(cd "$(dirname "$0")/../.." && pwd)"
tidy="${CLANG_TIDY:-clang-tidy}"
if ! command -v "$tidy" >/dev/null 2>&1; then
  echo "lint skipped: $tidy is not installed (scripts/setup.sh installs it)"
  exit 77
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-tidy: $build/compile_commands.json is missing" >&2
  exit 1
fi
if [ $# -eq 0 ]; then
  mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\?$/\1/p' "$build/compile_commands.json" \
    | grep -E "^$root/(src|tools)/" | sort -u)
else
  files=("$@")
fi
echo "check-tidy: ${#files[@]} files"
# g++'s own warning options are unknown to clang; the compiler reports them,
# not the linter.
printf '%s\0' "${files[@]}" \
  | xargs -0 -n 1 -P "${QUILLON_LINT_JOBS:-2}" "$tidy" -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option
