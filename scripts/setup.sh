#!/usr/bin/env bash
# Installs the Debian packages a job needs, skipping those already present.
# Runs as root or through sudo; safe to run again.
#
#   setup.sh show   what the demo show builds and runs: a compiler, CMake, Qt
#   setup.sh        (or: setup.sh all) that, plus what the tests need
set -euo pipefail

show_packages=(
  g++ cmake make pkg-config
  qt6-base-dev qt6-serialport-dev libgl-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  clang libclang-rt-14-dev
  # The Windows plugin: mingw-w64 cross build, tested under Wine (about 220 MB
  # to fetch, 1.3 GB installed, half a minute to install once fetched).
  g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 libwine fonts-wine
  # The same plugin for 32-bit hosts.
  g++-mingw-w64-i686
)
case "${1:-all}" in
  show) packages=("${show_packages[@]}") ;;
  all) packages=("${show_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: setup.sh [show|all]" >&2; exit 1 ;;
esac
if [ "${QUILLON_EXTRA_PACKAGES:-}" != "" ]; then
  read -r -a extra <<< "$QUILLON_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
