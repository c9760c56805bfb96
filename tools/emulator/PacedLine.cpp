// The line between the host and the emulated interface: how much each
// direction may carry now, when paced at the line's rate.
#include "PacedLine.h"

#include <algorithm>

namespace quillon::emu {

// Zero has two meanings: with nothing pending `readyAt` is untouched and the caller polls for
// input; with bytes still on the wire it holds the time to come back, and the caller stops polling
// for input until then.
std::size_t PacedLine::readAllowance(Clock::time_point now, std::size_t pending,
                                     std::optional<Clock::time_point>& readyAt)
{
    if (pending == 0) {
        rxBusy_ = false;
        return 0;
    }
    // Begun only when bytes appear after an idle spell, not on every call while they keep coming.
    if (!rxBusy_) {
        rxBusy_ = true;
        rx_.begin(now);
    }
    const std::size_t allowed = rx_.allowed(now);
    // Waits for a full batch or, when less is pending, for just that much, so a lone command byte
    // is not held back.
    const std::size_t want = std::min(pending, Batch);
    if (allowed < want) {
        readyAt = rx_.readyAt(want);
        return 0;
    }
    return std::min(allowed, pending);
}

bool PacedLine::queue(const std::vector<std::uint8_t>& bytes)
{
    if (answers_.size() + bytes.size() > MaxQueuedBytes) {
        return false;
    }
    // Only the first answer into an empty queue begins the timing; later ones join the run in
    // progress.
    if (answers_.empty()) {
        tx_.begin(Clock::now());
    }
    answers_.insert(answers_.end(), bytes.begin(), bytes.end());
    return true;
}

// Takes nothing off the queue; wrote() does that once the pty has accepted the bytes.
std::size_t PacedLine::writeAllowance(bool paced, Clock::time_point now,
                                      std::optional<Clock::time_point>& deadline) const
{
    std::size_t allowed = answers_.size();
    if (allowed == 0 || !paced) {
        return allowed;
    }
    const std::size_t want = std::min(answers_.size(), Batch);
    allowed = std::min(allowed, tx_.allowed(now));
    if (allowed < want) {
        const auto at = tx_.readyAt(want);
        // The flood may have set an earlier deadline already, which must survive.
        deadline = deadline ? std::min(*deadline, at) : at;
        return 0;
    }
    return allowed;
}

std::vector<std::uint8_t> PacedLine::front(std::size_t count) const
{
    count = std::min(count, answers_.size());
    return std::vector<std::uint8_t>(answers_.begin(), answers_.begin() + static_cast<std::ptrdiff_t>(count));
}

// `bytes` must not exceed what is queued; the emulator passes what the pty took of front(), under
// the same lock.
void PacedLine::wrote(std::size_t bytes)
{
    answers_.erase(answers_.begin(), answers_.begin() + static_cast<std::ptrdiff_t>(bytes));
    tx_.take(bytes);
}

std::size_t PacedLine::forget()
{
    const std::size_t dropped = answers_.size();
    answers_.clear();
    rxBusy_ = false;
    return dropped;
}

// Resets the timing only: queued answers survive a change of pacing or a reopened port.
void PacedLine::restart(Clock::time_point now)
{
    rx_.restart(now);
    tx_.restart(now);
    rxBusy_ = false;
}

}  // namespace quillon::emu
