#!/usr/bin/env bash
# clang-format's dry run over the project's C and C++ sources (the tracked
# ones, fixtures left out) or over the files named: a file that is not laid
# out as .clang-format says fails.
#   check-format.sh [FILE...]
# Exits 77 (a skip) when clang-format is not installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$format" >/dev/null 2>&1; then
  echo "lint skipped: $format is not installed (scripts/setup.sh installs it)"
  exit 77
fi
cd "$root"
if [ $# -eq 0 ]; then
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c' '*.hpp' ':!:*/fixtures/*')
  else
    mapfile -t files < <(find include src tools tests bench fuzz -path '*/fixtures' -prune -o -type f \
      \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.hpp' \) -print | sort)
  fi
else
  files=("$@")
fi
printf '%s\0' "${files[@]}" | xargs -0 "$format" --dry-run -Werror
echo "check-format: ${#files[@]} files laid out as .clang-format says"
