#!/usr/bin/env bash
# clang-tidy with the committed .clang-tidy over the sources a build compiles
# under src/ and tools/ (its compile_commands.json), one file per core; or
# over the files named after the build folder. Any finding fails; only
# findings are printed.
#
# Over the whole tree a file found clean is remembered in BUILD_DIR/tidy-clean
# by what clang-tidy would read: its preprocessed text with comments (so the
# headers it includes and their NOLINT marks count), its compile command, the
# checks and clang-tidy's version. A later run checks only what changed.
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
cache=""
if [ $# -eq 0 ]; then
  mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\?$/\1/p' "$build/compile_commands.json" \
    | grep -E "^$root/(src|tools)/" | sort -u)
  cache="$build/tidy-clean"
  mkdir -p "$cache"
else
  files=("$@")
fi
jobs="${QUILLON_LINT_JOBS:-$(nproc)}"
echo "check-tidy: ${#files[@]} files, $jobs at a time"
export tidy build cache root
export tidy_id
tidy_id="$("$tidy" --version | sha256sum | cut -c1-16)$(sha256sum "$root/.clang-tidy" | cut -c1-16)"
# One file: its key (when remembering), clang-tidy unless the key is known
# clean, the key kept when it comes out clean. g++'s own warning options are
# unknown to clang; the compiler reports them, not the linter.
check_one() {
  local file="$1" key=""
  if [ -n "$cache" ]; then
    key="$(python3 - "$build/compile_commands.json" "$file" <<'PY' || true
import json, shlex, subprocess, sys, hashlib
entries = json.load(open(sys.argv[1]))
entry = next(e for e in entries if e["file"] == sys.argv[2])
args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
out = []
skip = False
for a in args:
    if skip:
        skip = False
        continue
    if a in ("-o", "-MF", "-MT", "-MQ"):
        skip = True
        continue
    if a in ("-c", "-MD", "-MMD"):
        continue
    out.append(a)
pre = subprocess.run(out + ["-E", "-C"], cwd=entry["directory"], capture_output=True)
if pre.returncode != 0:
    sys.exit(1)
h = hashlib.sha256()
h.update(" ".join(args).encode())
h.update(pre.stdout)
print(h.hexdigest())
PY
)"
    if [ -n "$key" ] && [ -f "$cache/$tidy_id-$key" ]; then
      return 0
    fi
  fi
  if "$tidy" -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option "$file" 2> >(grep -v ' warnings\? generated\.$' >&2); then
    [ -z "$key" ] || : > "$cache/$tidy_id-$key"
    return 0
  fi
  return 1
}
export -f check_one
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'check_one "$1"' _
