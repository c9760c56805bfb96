// Figure "roundtrip": SetChannel to the looped-back DMX-In value at the
// host's helper, one value at a time.
#include "line/LineFigures.h"

#include <algorithm>
#include <cstdio>

namespace quillon::bench {

void roundTrip(const Context& c)
{
    LineRig rig(c, true);
    std::vector<double> micros;
    int expectChannel = 0;
    int expectValue = -1;
    Clock::time_point sentAt;
    bool arrived = false;
    rig.helper.setOnDmxIn([&](int channel, int value) {
        if (channel == expectChannel && value == expectValue && !arrived) {
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
            arrived = true;
        }
    });
    for (int i = 0; i < c.samples; ++i) {
        expectChannel = 1 + (i * 37) % 512;
        expectValue = 1 + i % 255;
        arrived = false;
        sentAt = Clock::now();
        rig.session.set(expectChannel, expectValue);
        if (!runUntil([&] { return arrived; }, 5s)) {
            fail("a looped-back value did not arrive within 5 s");
        }
        // A pause of a few milliseconds: each sample starts on a quiet line.
        runFor(std::chrono::milliseconds(3 + i % 5));
    }
    rig.helper.setOnDmxIn(nullptr);
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
    };
    // 3 bytes out, then the acknowledgement and the 3-byte DMX-In message back.
    const double lineMicros = 7 * ByteMicros;
    // "+0.32 ms": how far a time is over the line's.
    const auto over = [&](double micros) {
        std::string text = "+";
        text += fixed((micros - lineMicros) / 1000.0, 2);
        text += " ms";
        return text;
    };
    std::printf("roundtrip: %zu samples, min %.0f us, p50 %.0f us, p99 %.0f us, max %.0f us; line time %.0f us\n",
                micros.size(), micros.front(), at(0.5), at(0.99), micros.back(), lineMicros);
    addRow({"round trip SetChannel -> dmxin, p50", fixed(lineMicros, 0) + " us (7 bytes)", fixed(at(0.5), 0) + " us",
            over(at(0.5)), ""});
    addRow({"round trip SetChannel -> dmxin, p99", fixed(lineMicros, 0) + " us (7 bytes)", fixed(at(0.99), 0) + " us",
            over(at(0.99)), at(0.99) - lineMicros <= 2000.0 ? "met (<= +2 ms)" : "MISSED (<= +2 ms)"});
}

}  // namespace quillon::bench
