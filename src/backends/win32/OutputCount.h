// What a Windows serial port still holds to send, from the control's own
// queue and what the driver says, and how long a close waits once the
// driver is empty (no system headers: the rules are tested on any system).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace quillon::win32 {

// `queued`: bytes the control holds that no write has taken yet;
// `driverCount`: COMSTAT's cbOutQue, the bytes of every write still to go
// out, the one in flight included, when the driver could be asked;
// `inFlight`: the bytes of the write under way (0 when none).
// The write in flight is counted from the control only when the driver
// could not be asked; counting it twice makes the line look further behind
// than it is, and the line idles while the link waits for it to drain.
constexpr std::size_t bytesStillToSend(std::size_t queued, std::optional<std::size_t> driverCount, std::size_t inFlight)
{
    return queued + (driverCount ? *driverCount : inFlight);
}

// How long a close still waits once the driver's queue is empty, before the
// port's settings may change or it closes: until the line's clock has
// carried the last byte written (`lineLeft`, negative when the line has been
// free that long) and `margin` for the adapter's own buffer after it. When
// the driver was seen holding bytes during this close, they have only just
// left it, whatever the clock says, so the margin counts from now at least.
constexpr std::chrono::nanoseconds settleWait(std::chrono::nanoseconds lineLeft, bool driverHeldBytes,
                                              std::chrono::nanoseconds margin)
{
    const std::chrono::nanoseconds fromClock = lineLeft + margin;
    const std::chrono::nanoseconds least = driverHeldBytes ? margin : std::chrono::nanoseconds::zero();
    return fromClock > least ? fromClock : least;
}

}  // namespace quillon::win32
