#!/usr/bin/env bash
# Coverage of the fuzz corpora over the link and the driver (src/link,
# src/driver): builds the fuzz targets with clang's source-based coverage
# (in build-fuzz-cov/, or $QUILLON_FUZZ_COV_DIR), runs every committed seed
# once through its target, and prints llvm-cov's report and then every
# branch side that no seed takes, as file:line:column.
#
#   fuzz/coverage.sh [corpus folders...]   (default: fuzz/corpus/<target>)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUILLON_FUZZ_COV_DIR:-build-fuzz-cov}"
llvm_cov="${LLVM_COV:-llvm-cov}"
llvm_profdata="${LLVM_PROFDATA:-llvm-profdata}"

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WITH_FUZZ=ON \
  -DQUILLON_WITH_QT=OFF -DQUILLON_WITH_TESTS=OFF -DQUILLON_FUZZ_SANITIZERS=undefined \
  -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

profiles="$build/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
objects=()
for target in decoder driver settings; do
  binary="$build/fuzz/quillon_fuzz_$target"
  objects+=(-object "$binary")
  LLVM_PROFILE_FILE="$profiles/$target-%p.profraw" "$binary" -runs=0 "fuzz/corpus/$target" >/dev/null 2>&1
done
"$llvm_profdata" merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"

sources=(src/link src/driver)
"$llvm_cov" report -instr-profile="$profiles/all.profdata" "${objects[@]:1}" -show-branch-summary \
  "${sources[@]}"
echo
echo "Branch sides no seed takes:"
"$llvm_cov" export -format=text -instr-profile="$profiles/all.profdata" "${objects[@]:1}" "${sources[@]}" |
  python3 -c '
import json, os, sys
data = json.load(sys.stdin)
root = os.getcwd() + "/"
for f in data["data"][0]["files"]:
    name = f["filename"].replace(root, "")
    for b in f.get("branches", []):
        line, col, _, _, taken, not_taken = b[:6]
        sides = [s for s, n in (("true", taken), ("false", not_taken)) if n == 0]
        if sides and (taken or not_taken):
            print("  %s:%d:%d never %s" % (name, line, col, " / ".join(sides)))
        elif sides:
            print("  %s:%d:%d never reached" % (name, line, col))
'
