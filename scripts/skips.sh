#!/usr/bin/env bash
# What a test run left out, read from ctest's JUnit file (--output-junit):
# every test ctest counted as skipped, and every GoogleTest case that skipped
# inside a test that passed (the Wine suites run many cases in one test),
# each with the reason it gave. Prints them; with --strict, fails unless each
# is a skip that cannot be helped on this machine:
#   - Simulation.OneSeedGivenByHand, which plays a seed only when given one;
#   - a test that needs root, when not run as root;
#   - the x86 Wine suite and the x86 installer's test (wine-installer's
#     WineInstaller.X86InstallsAndUninstallsCleanly), when scripts/setup.sh
#     said it could not make this machine run 32-bit x86 programs (its words
#     are in the file that QUILLON_SETUP_NOTES names);
#   - an olad test (label ola) that needs a network namespace of its own,
#     when root cannot make one with a veth pair here (a container without
#     the right), or that cannot run olad because there is no unprivileged
#     user (olad or nobody) to run it as while root.
# Anything else that skips had what it needs installed by scripts/setup.sh,
# so its skip is a fault of the machine or the build and fails the run.
# --strict-unless-allowed is --strict, but for a run with QUILLON_ALLOW_SKIPS=1
# outside CI (CI=true), which only lists them.
#   skips.sh [--strict | --strict-unless-allowed] JUNIT_FILE
set -euo pipefail
strict=0
case "${1:-}" in
  --strict) strict=1; shift ;;
  --strict-unless-allowed)
    shift
    if [ "${QUILLON_ALLOW_SKIPS:-0}" != "1" ] || [ "${CI:-}" = "true" ]; then strict=1; fi ;;
esac
junit="${1:?usage: skips.sh [--strict | --strict-unless-allowed] JUNIT_FILE}"
if [ ! -f "$junit" ]; then
  echo "skips: $junit is missing: ctest did not run" >&2
  exit 1
fi

# One line per skip: test, case and reason, apart by the unit separator.
skips="$(awk '
function text(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "'"'"'", s)
    gsub(/&#10;/, " ", s); gsub(/&amp;/, "\\&", s)
    return s
}
function attribute(line, name,    value) {
    value = line
    if (!sub(".*" name "=\"", "", value)) return ""
    sub(/".*/, "", value)
    return text(value)
}
/<testcase / { test = attribute($0, "name"); skipped = 0; inOut = 0; said = ""; nextReason = 0; n = 0; next }
/<skipped / { skipped = 1; next }
/<system-out>/ { inOut = 1; sub(/.*<system-out>/, "") }
inOut {
    line = $0
    closing = sub(/<\/system-out>.*/, "", line)
    line = text(line)
    if (nextReason) { reason = line; nextReason = 0 }
    if (line ~ /: Skipped$/) { nextReason = 1; reason = "" }
    if (said == "" && line ~ /[Ss]kipped: /) { said = line; sub(/^.*\[  SKIPPED \] */, "", said) }
    if (line ~ /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/) {
        name = line; sub(/^\[  SKIPPED \] /, "", name); sub(/ .*/, "", name)
        cases[++n] = name; reasons[n] = reason
    }
    if (line != "") last = line
    if (closing) inOut = 0
    next
}
/<\/testcase>/ {
    if (skipped) {
        why = said != "" ? said : (n > 0 && reasons[1] != "" ? reasons[1] : last)
        printf "%s\037%s\037%s\n", test, (n == 1 ? cases[1] : ""), why
    } else {
        for (i = 1; i <= n; ++i) printf "%s\037%s\037%s\n", test, cases[i], reasons[i]
    }
}
' "$junit")"

if [ -z "$skips" ]; then
  echo "skips: none; every test ran"
  exit 0
fi

notes=""
[ -n "${QUILLON_SETUP_NOTES:-}" ] && [ -f "$QUILLON_SETUP_NOTES" ] && notes="$(cat "$QUILLON_SETUP_NOTES")"
faults=0
echo "skips: these tests did not run:"
while IFS=$'\037' read -r test case reason; do
  name="$test"
  [ -n "$case" ] && [ "$case" != "$test" ] && name="$test ($case)"
  verdict=""
  if [ "$case" = "Simulation.OneSeedGivenByHand" ] || [ "$test" = "Simulation.OneSeedGivenByHand" ]; then
    verdict="by design"
  elif [[ "$reason" == *"needs root"* ]] && [ "$(id -u)" -ne 0 ]; then
    verdict="cannot run here: not root"
  elif { [ "$test" = "wine-x86" ] || { [ "$test" = "wine-installer" ] && [ "$case" = "WineInstaller.X86InstallsAndUninstallsCleanly" ]; }; } \
    && [[ "$reason" == *"32-bit"* ]] && [[ "$notes" == *"x86 Wine tests will skip"* ]]; then
    verdict="cannot run here: scripts/setup.sh could not set up 32-bit programs"
  elif [[ "$test" == OlaBridge.* || "$case" == OlaBridge.* ]] && [[ "$reason" == *"needs a network namespace of its own"* ]] \
    && [ "$(id -u)" -eq 0 ] && ! unshare -n ip link add qskip0 type veth peer name qskip1 2>/dev/null; then
    verdict="cannot run here: no network namespace with a veth pair can be made"
  elif [[ "$test" == OlaBridge.* || "$case" == OlaBridge.* ]] && [[ "$reason" == *"olad cannot run here"* ]] \
    && [ "$(id -u)" -eq 0 ] && ! getent passwd olad >/dev/null && ! getent passwd nobody >/dev/null; then
    verdict="cannot run here: no unprivileged user to run olad as"
  elif [ "$strict" -eq 1 ]; then
    verdict="FAULT: what it needs is installed by scripts/setup.sh"
    faults=$((faults + 1))
  fi
  echo "  $name: ${reason:-no reason given}${verdict:+ [$verdict]}"
done <<<"$skips"
if [ "$faults" -ne 0 ]; then
  echo "skips: $faults tests skipped that should have run here (QUILLON_ALLOW_SKIPS=1 lets them)" >&2
  exit 1
fi
