#!/usr/bin/env bash
# The plugin's main job in a short show: installs what the show needs (a
# compiler, CMake, Qt), builds only the plugin and the host with its built-in
# interface emulator (the CMake preset "show", into build-show/), then
# quillon-host loads build-show/Quillon.so through its entry points and plays
# docs/demo.show against the emulator on a pseudo-terminal (no hardware
# needed), and a summary says what happened.
#
# The show uses a temporary settings folder and a temporary ports folder, so
# your own settings and COM links are never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS=0
bash scripts/setup.sh show
setupSeconds=$SECONDS
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build="${QUILLON_SHOW_DIR:-build-show}"
echo "== Building the plugin and the host (a minute or two the first time; the output goes to the screen only if it fails)"
if ! { cmake --preset show -B "$build" && cmake --build "$build" -j"$(nproc)" --target quillon-host; } \
  > "$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi
buildSeconds=$((SECONDS - setupSeconds))
host="$build/tools/host/quillon-host"
plugin="$build/Quillon.so"
if [ ! -x "$host" ] || [ ! -f "$plugin" ]; then
  cat "$work/build.log" >&2
  echo "demo: quillon-host or Quillon.so was not built (is Qt 6 installed?)" >&2
  exit 1
fi

export XDG_CONFIG_HOME="$work/config"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

log="$build/Quillon.log"
logBefore=0
[ -f "$log" ] && logBefore=$(wc -l < "$log")

echo "== Ready after ${SECONDS} s (packages ${setupSeconds} s, build ${buildSeconds} s)"
echo "== The show: docs/demo.show, played by quillon-host into $plugin"
echo "   (one line per host call: <call> -> <result>; one line per DMX-In value: dmxin <channel> <value>)"
echo
status=0
"$host" --plugin "$plugin" --emulate --user-settings docs/demo.show > >(tee "$work/out") 2> "$work/err" || status=$?
wait
echo

count() { grep -c -- "$1" "$2" || true; }
sets=$(count '^set -> ' "$work/out")
dmxin=$(count '^dmxin ' "$work/out")
errors=$(count ' -> error: ' "$work/out")
boxes=$(count '^Brenmark: ' "$work/err")
device=$(sed -n 's/^emu -> device //p' "$work/out" | head -n 1)
stats=$(sed -n 's/^emu -> stats //p' "$work/out" | head -n 1)
logAfter=0
[ -f "$log" ] && logAfter=$(wc -l < "$log")

echo "== What happened"
echo "- quillon-host loaded $plugin through its four entry points and created the driver object."
echo "- The emulator stood in for the USB interface on ${device:-a pseudo-terminal}, linked as COM1 in a"
echo "  temporary ports folder; the plugin opened it as its serial port at 115200 baud."
echo "- The host made $sets SetChannel calls; the plugin sent each changed value as 3 bytes and kept"
echo "  unchanged ones off the line. The emulator looped every value back, and the plugin handed"
echo "  $dmxin DMX-In values to the host (the dmxin lines), in the order they came."
[ -n "$stats" ] && echo "- The interface counted: $stats."
echo "- The plugin shows an information box for every DMX-In value (its log level 1); without a"
echo "  display each box is one line on standard error: $boxes this time, e.g."
grep -m 1 '^Brenmark: ' "$work/err" | sed 's/^/    /' || true
echo "- Its diagnostic log beside the plugin file, $log, gained $((logAfter - logBefore)) lines; the last ones:"
[ -f "$log" ] && tail -n 3 "$log" | tr -d '\r' | sed 's/^/    /'
settings=$(find "$XDG_CONFIG_HOME" -name '*.ini' 2>/dev/null | head -n 1)
if [ -n "$settings" ]; then
  echo "- Term saved the settings (in a temporary folder for this show):"
  sed 's/^/    /' "$settings"
fi
other=$(grep -v -e '^Brenmark: ' "$work/err" || true)
if [ -n "$other" ]; then
  echo "- Other messages on standard error:"
  echo "$other" | sed 's/^/    /'
fi
if [ "$status" -ne 0 ] || [ "$errors" -ne 0 ]; then
  echo "== The show did not run cleanly (exit code $status, $errors failed calls)." >&2
  exit $(( status != 0 ? status : 1 ))
fi
echo "== Done: the plugin ran end to end with no hardware."
