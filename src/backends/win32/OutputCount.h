// What a Windows serial port still holds to send, from the control's own
// queue and what the driver says (no system headers: the rule is tested on
// any system).
#pragma once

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

}  // namespace quillon::win32
