#!/usr/bin/env bash
# Soak run (not part of CI): a long show through quillon-host and the plugin
# file against the built-in emulator paced at the line rate (11,520 bytes a
# second each way), with loopback on, so every value sent comes back as DMX-In
# at the line's full rate, and both directions trace every byte to the log.
# Every 30 s it samples the host's resident memory, its open file
# descriptors and the size of Quillon.log and Quillon.old.log; at the end it
# prints the first and last samples and the largest of each.
#
#   bench/soak.sh [MINUTES]      (default 20; build dir $QUILLON_SOAK_DIR or build-dev)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-20}"
build="${QUILLON_SOAK_DIR:-build-dev}"
cmake --build "$build" -j2 --target Quillon quillon-host >/dev/null

work="$(mktemp -d)"
trap 'kill "$host" "$feeder" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/plugin" "$work/config"
cp "$build/Quillon.so" "$work/plugin/"
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work" QT_QPA_PLATFORM=offscreen

# The show: all 512 channels ramp through their values, 40 changes every
# 10 ms (4,000 a second: a little more than the line carries, so the line is
# always full). The feeder keeps to the clock, as a host's show does, so the
# host never holds more than a moment's lines.
feed() {
  python3 - "$minutes" <<'PY'
import sys, time
start = time.time()
end = start + float(sys.argv[1]) * 60
out = sys.stdout
out.write("init\nenable\nemu pace on\n")
step = 0
while time.time() < end:
    lines = []
    for i in range(40):
        channel = (step * 40 + i) % 512 + 1
        value = (step * 40 + i) // 512 % 256
        lines.append("set %d %d\n" % (channel, value))
    out.write("".join(lines))
    out.flush()
    step += 1
    ahead = start + step * 0.01 - time.time()
    if ahead > 0:
        time.sleep(ahead)
out.write("disable\nterm\n")
out.flush()
PY
}

mkfifo "$work/script"
feed >"$work/script" &
feeder=$!
"$build/tools/host/quillon-host" --plugin "$work/plugin/Quillon.so" --emulate <"$work/script" \
  >"$work/out" 2>/dev/null &
host=$!

size() { stat -c %s "$1" 2>/dev/null || echo 0; }
printf '%8s %10s %6s %12s %12s %10s\n' seconds rss_kib fds log_bytes old_log_bytes dmxin_lines
start=$(date +%s)
samples="$work/samples"
while kill -0 "$host" 2>/dev/null; do
  now=$(( $(date +%s) - start ))
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$host/status" 2>/dev/null || echo 0)
  fds=$(ls "/proc/$host/fd" 2>/dev/null | wc -l)
  dmxin=$(grep -c '^dmxin' "$work/out" || true)
  printf '%8d %10s %6s %12s %12s %10s\n' "$now" "$rss" "$fds" "$(size "$work/plugin/Quillon.log")" \
    "$(size "$work/plugin/Quillon.old.log")" "$dmxin" | tee -a "$samples"
  sleep 30
done
wait "$host" && status=0 || status=$?
echo "exit code $status; last lines: $(tail -n 2 "$work/out" | tr '\n' ' ')"
awk 'NR > 2 { if ($2 > rss) rss = $2; if ($3 > fds) fds = $3; if ($4 > cur) cur = $4; if ($5 > old) old = $5 }
     END { printf "largest after the first minute: rss %d KiB, %d fds, Quillon.log %d bytes, Quillon.old.log %d bytes\n", rss, fds, cur, old }' "$samples"
