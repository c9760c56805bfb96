#!/usr/bin/env bash
# Every compile command of the builds named carries the project's warning
# options: the Linux build's and the Windows cross builds' alike.
#   check-warnings.sh "OPTION..." COMPILE_COMMANDS_JSON...
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: check-warnings.sh \"OPTION...\" COMPILE_COMMANDS_JSON..." >&2; exit 2; }
read -r -a options <<<"$1"
shift
faults=0
for database in "$@"; do
  if [ ! -f "$database" ]; then
    echo "check-warnings: $database is missing (that build was not configured)"
    faults=$((faults + 1))
    continue
  fi
  # One awk over the whole file: a command line at a time.
  report="$(awk -v options="${options[*]}" -v database="$database" '
    BEGIN { n = split(options, wanted, " ") }
    /^ *"command": / {
        ++commands
        file = $0
        sub(/",?$/, "", file)
        sub(/.* -c /, "", file)
        for (i = 1; i <= n; ++i) {
            if (index($0 " ", " " wanted[i] " ") == 0 && index($0, " " wanted[i] "\"") == 0) {
                printf "check-warnings: %s: %s is compiled without %s\n", database, file, wanted[i]
                ++missing
            }
        }
    }
    END { printf "commands %d missing %d\n", commands, missing }' "$database")"
  grep -v '^commands ' <<<"$report" || true
  read -r _ commands _ missing < <(grep '^commands ' <<<"$report")
  faults=$((faults + missing))
  echo "check-warnings: $database: $commands compile commands checked"
done
if [ "$faults" -ne 0 ]; then
  echo "check-warnings: $faults missing warning options"
  exit 1
fi
echo "check-warnings: every command carries ${options[*]}"
