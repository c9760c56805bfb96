#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those
# already present. Runs as root or through sudo; safe to run again.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-serialport-dev libgl-dev
  xvfb xauth
  clang libclang-rt-14-dev
  # The Windows plugin: mingw-w64 cross build, tested under Wine (about 220 MB
  # to fetch, 1.3 GB installed, half a minute to install once fetched).
  g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 libwine fonts-wine
  # The same plugin for 32-bit hosts.
  g++-mingw-w64-i686
)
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
