// Figure "sustained": commands a second at the interface while the host
// changes values as fast as it can.
#include "line/LineFigures.h"

#include <QCoreApplication>

#include <cstdio>

namespace quillon::bench {

void sustained(const Context& c)
{
    LineRig rig(c, false);
    // Changed values, channel after channel, handed over in batches so the
    // event loop turns and the port writes whenever the line takes bytes.
    Sweep sweep;
    std::uint64_t calls = 0;
    const auto start = rig.emulator.stats();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(c.seconds);
    while (Clock::now() < end) {
        for (int i = 0; i < 64; ++i) {
            sweep.setNext(rig.session);
            ++calls;
        }
        QCoreApplication::processEvents();
    }
    const auto stop = rig.emulator.stats();
    const double elapsed = seconds(Clock::now() - t0);
    const double rate = static_cast<double>(stop.sets - start.sets) / elapsed;
    std::printf("sustained: %llu SetChannel calls in %.2f s (%.0f/s); %llu commands reached the interface\n",
                static_cast<unsigned long long>(calls), elapsed, static_cast<double>(calls) / elapsed,
                static_cast<unsigned long long>(stop.sets - start.sets));
    addRow({"sustained output (commands/s at the interface)", "3,840/s", fixed(rate, 0) + "/s",
            fixed(100.0 * rate / CommandsPerSecond, 1) + "%",
            rate >= 0.99 * CommandsPerSecond ? "met (>= 99%)" : "MISSED (>= 99%)"});
}

}  // namespace quillon::bench
