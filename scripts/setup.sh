#!/usr/bin/env bash
# Installs the Debian packages a job needs, skipping those already present.
# Runs as root or through sudo; safe to run again.
#
#   setup.sh show   what the demo show builds and runs: a compiler, CMake, Qt
#   setup.sh        (or: setup.sh all) that, plus what the tests need
#   setup.sh package  what scripts/package.sh needs: the Windows cross
#                   compilers, widl's type library folder and wixl (the MSIs)
set -euo pipefail

show_packages=(
  g++ cmake make pkg-config
  qt6-base-dev qt6-serialport-dev libgl-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  clang libclang-rt-14-dev
  # The lint checks (ctest -L lint).
  clang-format clang-tidy
  # The Windows plugin: mingw-w64 cross build, tested under Wine (about 220 MB
  # to fetch, 1.3 GB installed, half a minute to install once fetched).
  g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 libwine fonts-wine
  # The same plugin for 32-bit hosts.
  g++-mingw-w64-i686
  # The installers the Wine tests install (wixl builds MSIs on Linux).
  wixl
  # The bridge from the Open Lighting Architecture and its tests against a
  # real olad (ctest -L ola), which make a network namespace with ip.
  ola libola-dev iproute2
)
package_packages=(
  cmake make g++-mingw-w64-x86-64 g++-mingw-w64-i686 mingw-w64-tools libwine wixl
)
case "${1:-all}" in
  show) packages=("${show_packages[@]}") ;;
  all) packages=("${show_packages[@]}" "${test_packages[@]}") ;;
  package) packages=("${package_packages[@]}") ;;
  *) echo "usage: setup.sh [show|all|package]" >&2; exit 1 ;;
esac
if [ "${QUILLON_EXTRA_PACKAGES:-}" != "" ]; then
  read -r -a extra <<< "$QUILLON_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  as_root=(false)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  if [ "${as_root[0]:-}" = false ]; then
    echo "setup: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# For the tests only: 32-bit Windows programs under Wine, for the plugin built
# for 32-bit hosts:
# Debian's 32-bit Wine, and where the kernel cannot run 32-bit x86 programs
# itself, qemu's user mode registered for them with binfmt_misc. None of this
# fails the setup: where a step cannot be done, it says so and the x86 Wine
# tests skip, naming what is missing.
wine32_loader=/usr/lib/wine/wine
i386_rule=':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F'
binfmt=/proc/sys/fs/binfmt_misc

runs_32_bit() {
  [ -x "$wine32_loader" ] && "$wine32_loader" --version >/dev/null 2>&1
}

cannot() {
  echo "setup: $1; the x86 Wine tests will skip" >&2
}

setup_32_bit_wine() {
  runs_32_bit && return 0
  if [ "${as_root[0]:-}" = false ]; then
    cannot "32-bit Wine needs root or sudo to be set up"
    return 0
  fi
  if [ ! -x "$wine32_loader" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      "${as_root[@]}" dpkg --add-architecture i386 || { cannot "dpkg --add-architecture i386 failed"; return 0; }
    fi
    echo "setup: installing wine32:i386"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq \
      && "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wine32:i386 \
      || { cannot "installing wine32:i386 failed"; return 0; }
  fi
  runs_32_bit && return 0

  # The kernel does not run them: qemu-i386 does, once binfmt_misc hands
  # i386 programs to it.
  if ! dpkg-query -W -f='${Status}' qemu-user-static 2>/dev/null | grep -q "install ok installed"; then
    echo "setup: installing qemu-user-static (32-bit x86 programs run through it here)"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends qemu-user-static \
      || { cannot "installing qemu-user-static failed"; return 0; }
  fi
  if [ ! -e "$binfmt/status" ]; then
    "${as_root[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" \
      || { cannot "binfmt_misc cannot be mounted on $binfmt"; return 0; }
  fi
  if [ ! -e "$binfmt/qemu-i386" ]; then
    printf '%s' "$i386_rule" | "${as_root[@]}" tee "$binfmt/register" >/dev/null \
      || { cannot "the qemu-i386 rule cannot be registered in $binfmt/register"; return 0; }
  fi
  runs_32_bit || cannot "$wine32_loader --version still fails"
}
if [ "${1:-all}" = all ]; then
  setup_32_bit_wine
fi
