// Figure "cpu-out": the host's CPU per line-second while it sends exactly
// what the line carries.
#include "line/LineFigures.h"

#include <cstdio>

namespace quillon::bench {

void cpuOut(const Context& c)
{
    LineRig rig(c, false);
    // Exactly what the line carries: value changes at 3,840 a second, due by
    // the clock and sent in small batches.
    Sweep sweep;
    std::uint64_t sent = 0;
    const auto start = rig.emulator.stats();
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(c.seconds);
    while (Clock::now() < end) {
        const auto due = static_cast<std::uint64_t>(seconds(Clock::now() - t0) * CommandsPerSecond);
        while (sent < due) {
            sweep.setNext(rig.session);
            ++sent;
        }
        turnLoop();
    }
    const double cpu = processCpuSeconds() - cpu0;
    const double elapsed = seconds(Clock::now() - t0);
    const auto stop = rig.emulator.stats();
    const double rate = static_cast<double>(stop.sets - start.sets) / elapsed;
    std::printf("cpu-out: %llu values sent, %.0f commands/s reached the interface, %.3f CPU s in %.2f s\n",
                static_cast<unsigned long long>(sent), rate, cpu, elapsed);
    const double perLineSecond = cpu / elapsed;
    addRow({"CPU per line-second, out (acks in)", "1 s", fixed(perLineSecond, 3) + " s",
            fixed(100.0 * perLineSecond, 1) + "%", perLineSecond <= 0.10 ? "met (<= 0.10 s)" : "MISSED (<= 0.10 s)"});
}

}  // namespace quillon::bench
