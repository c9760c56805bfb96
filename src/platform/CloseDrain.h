// What a serial control waits for before a port's settings change or it
// closes: every byte handed to the system has been carried.
//
// Closing a port puts its settings back as they were before it opened (Qt
// does so at once), and an adapter that still holds bytes then sends them at
// the old speed: the interface hears noise instead of the last commands
// (Disable's switch-off). So a close first waits until
// - the control and the system's driver hold nothing (the count the system
//   reports: QSerialPort's buffer and TIOCOUTQ, or COMSTAT.cbOutQue),
// - the line has had the time to carry every byte written (a driver may take
//   bytes without reporting them: a pseudo-terminal reports none), and
// - AdapterMargin beyond both, for what the adapter's own chip still holds
//   (a USB adapter's transmit buffer of a few hundred bytes, its USB frames).
// All of it is bounded by the close's cap, counted from the close's start, so
// a line that stopped taking bytes costs the host that long and no more. The
// wait never blocks on the system (no tcdrain): it looks, then sleeps a short
// step, so a device that never drains cannot hang the host's thread.
//
// The rule runs against a clock and a wait it is given, so the simulated
// world's controls wait exactly as the real ones do.
#pragma once

#include "platform/LineClock.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace quillon {

class CloseDrain {
public:
    using Clock = LineClock::Clock;

    // What an adapter's chip may still send after the system has handed it
    // everything: a transmit buffer of up to 256 bytes takes 22 ms at 115200
    // baud; the rest covers its USB frames and a reader that takes what
    // waits every 16 ms.
    static constexpr std::chrono::milliseconds AdapterMargin{50};
    // How long one look may sleep before the system's count is read again.
    static constexpr std::chrono::milliseconds MaxStep{5};

    struct Steps {
        std::function<Clock::time_point()> now;
        // Bytes the control and the system's driver still hold.
        std::function<std::size_t()> held;
        // Sleeps (or waits for the control's own progress) at most this long.
        std::function<void(std::chrono::milliseconds)> wait;
    };

    struct Result {
        bool drained = true;   // false: the cap was reached first
        std::size_t left = 0;  // what the system still held then
        std::chrono::milliseconds waited{0};
    };

    // Waits as described above for the bytes `line` counted as written.
    static Result run(const LineClock& line, const Steps& steps, std::chrono::milliseconds cap,
                      std::chrono::milliseconds margin = AdapterMargin)
    {
        const Clock::time_point start = steps.now();
        const Clock::time_point deadline = start + cap;
        Result result;
        std::size_t held = steps.held();
        // When the adapter had every byte: bytes the system never reported
        // were with it once the line could have carried them; bytes it held
        // reach the adapter when it reports none.
        std::optional<Clock::time_point> handed;
        if (held == 0) {
            handed = line.freeAt();
        }
        for (;;) {
            const Clock::time_point now = steps.now();
            if (held == 0 && !handed) {
                handed = std::max(line.freeAt(), now);
            }
            const Clock::time_point until = handed ? std::min(*handed + margin, deadline) : deadline;
            if (now >= until) {
                result.drained = held == 0;
                result.left = held;
                break;
            }
            const auto step = std::min<Clock::duration>(until - now, MaxStep);
            steps.wait(std::max(std::chrono::ceil<std::chrono::milliseconds>(step), std::chrono::milliseconds(1)));
            if (held > 0) {
                held = steps.held();
            }
        }
        result.waited = std::chrono::duration_cast<std::chrono::milliseconds>(steps.now() - start);
        return result;
    }
};

}  // namespace quillon
