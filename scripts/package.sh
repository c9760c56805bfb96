#!/usr/bin/env bash
# Makes the Windows packages: for each bitness a ZIP (Quillon.dll,
# quillon-host.exe, the licence, the documents and REGISTER.txt with the
# regsvr32 line) and a per-user MSI (packaging/Quillon.wxs), named with the
# version of the top-level project(). Installs what it needs first
# (scripts/setup.sh package), builds the CMake presets win64 (x64, for 64-bit
# hosts) and win32 (x86, for 32-bit hosts) into build-win64/ and build-win32/,
# and gathers the four files in packages/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh package
out=packages
mkdir -p "$out"
rm -f "$out"/Quillon-*
for preset in win64 win32; do
  folder="build-$preset"
  cmake --preset "$preset" >/dev/null
  # The MSI is part of the build (packaging/); cpack packs what the install
  # rules give. Nothing of an older version stays.
  rm -rf "$folder/packages"
  cmake --build --preset "$preset" -j"$(nproc)"
  (cd "$folder" && cpack -G ZIP >/dev/null)
  cp "$folder"/packages/Quillon-*.msi "$folder"/packages/Quillon-*.zip "$out"/
done
echo "package: made in $out/:"
ls -l "$out"/Quillon-*
