#!/usr/bin/env bash
# Runs a check on a planted fault and passes only when the check fails and
# says each of the expected texts: the proof that the check catches it.
#   expect-failure.sh TEXT... -- COMMAND [ARG...]
# A check that skips (exit 77: its tool is missing) skips this test too.
set -uo pipefail
expected=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  expected+=("$1")
  shift
done
[ "${1:-}" = "--" ] || { echo "usage: expect-failure.sh TEXT... -- COMMAND [ARG...]" >&2; exit 2; }
shift
output="$("$@" 2>&1)"
status=$?
printf '%s\n' "$output"
if [ "$status" -eq 77 ]; then
  exit 77
fi
if [ "$status" -eq 0 ]; then
  echo "expect-failure: the check passed the planted fault" >&2
  exit 1
fi
for text in "${expected[@]}"; do
  if ! grep -qF -- "$text" <<<"$output"; then
    echo "expect-failure: the check failed (exit $status) without saying: $text" >&2
    exit 1
  fi
done
echo "expect-failure: the check failed as it should (exit $status)"
