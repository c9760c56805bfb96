// Figure "cpu-in": the host's CPU per line-second while the interface fills
// its side of the line with DMX-In values.
#include "line/LineFigures.h"

#include <algorithm>
#include <cstdio>

namespace quillon::bench {

void cpuIn(const Context& c)
{
    LineRig rig(c, false);
    // DMX-In value messages, queued a tenth of a second ahead, so the
    // interface's side of the line never idles.
    std::uint64_t messages = 0;
    const auto inject = [&](int count) {
        std::string line = "inject";
        char hex[12];
        for (int i = 0; i < count; ++i, ++messages) {
            const int channel = static_cast<int>(messages % 512) + 1;
            const int value = static_cast<int>((messages / 512) % 255) + 1;
            std::snprintf(hex, sizeof hex, " %02x%02x%02x", channel > 256 ? 0xFF : 0xFE, (channel - 1) & 0xFF, value);
            line += hex;
        }
        rig.emulator.send(line);
    };
    const auto perTick = static_cast<int>(CommandsPerSecond / 10);  // 384 messages, 0.1 s of line
    inject(perTick * 2);
    const auto start = rig.emulator.stats();
    const std::uint64_t valuesBefore = rig.helper.received();
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(c.seconds);
    auto nextTick = t0 + 100ms;
    while (Clock::now() < end) {
        if (Clock::now() >= nextTick) {
            inject(perTick);
            nextTick += 100ms;
        }
        turnLoop();
    }
    const double cpu = processCpuSeconds() - cpu0;
    const double elapsed = seconds(Clock::now() - t0);
    const auto stop = rig.emulator.stats();
    const double bytesPerSecond = static_cast<double>(stop.out - start.out) / elapsed;
    const double valuesPerSecond = static_cast<double>(rig.helper.received() - valuesBefore) / elapsed;
    std::printf(
        "cpu-in: %.0f bytes/s from the interface, %.0f DMX-In values/s reached the host, %.3f CPU s in %.2f s\n",
        bytesPerSecond, valuesPerSecond, cpu, elapsed);
    const double perLineSecond = cpu / elapsed * (LineBytesPerSecond / std::max(bytesPerSecond, 1.0));
    addRow({"CPU per line-second, in (DMX-In values)", "1 s", fixed(perLineSecond, 3) + " s",
            fixed(100.0 * perLineSecond, 1) + "%", perLineSecond <= 0.10 ? "met (<= 0.10 s)" : "MISSED (<= 0.10 s)"});
}

}  // namespace quillon::bench
