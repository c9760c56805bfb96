// The line between the host and the emulated interface: the answers waiting
// for the host, and, when paced, each direction held to the line's rate by
// its own LineClock. Unpaced, the line carries whatever the pty takes.
//
// Not locked: the emulator calls it under its own mutex.
#pragma once

#include "link/Protocol.h"
#include "platform/LineClock.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace quillon::emu {

class PacedLine {
public:
    using Clock = LineClock::Clock;

    // Bytes the line may move in one wake-up when paced: under a millisecond
    // of line time, so pacing costs a few hundred wake-ups a second.
    static constexpr std::size_t Batch = 8;
    // Answers the host does not read pile up here; past this they are dropped.
    static constexpr std::size_t MaxQueuedBytes = std::size_t{1} << 20;

    // --- host to interface (paced) ---------------------------------------------
    // How many of the `pending` bytes the host wrote may be read at `now`: 0
    // until a batch (or all that is pending, if less) has been carried, and
    // then `readyAt` says when that will be.
    std::size_t readAllowance(Clock::time_point now, std::size_t pending, std::optional<Clock::time_point>& readyAt);
    // `bytes` were read.
    void read(std::size_t bytes) { rx_.take(bytes); }

    // --- interface to host -----------------------------------------------------
    // Queues answers; false when the queue is full and they were dropped.
    bool queue(const std::vector<std::uint8_t>& bytes);
    std::size_t waiting() const { return answers_.size(); }
    // How many queued bytes may be written at `now`; when paced and less than
    // a batch has been carried, 0, and `deadline` is moved up to when it will
    // have been.
    std::size_t writeAllowance(bool paced, Clock::time_point now, std::optional<Clock::time_point>& deadline) const;
    // The first `count` queued bytes, to write.
    std::vector<std::uint8_t> front(std::size_t count) const;
    // `bytes` were written.
    void wrote(std::size_t bytes);
    // The host did not take all that was written: the time until it reads
    // again is no line time.
    void stalled(Clock::time_point now) { tx_.begin(now); }

    // The host closed its end: forgets the answers it will never read and
    // returns how many there were.
    std::size_t forget();
    // A freshly powered interface has nothing to say.
    void clearAnswers() { answers_.clear(); }
    // Both directions start idle at `now` (a new pty, a change of pace).
    void restart(Clock::time_point now);

private:
    LineClock rx_{InterfaceLine};
    LineClock tx_{InterfaceLine};
    bool rxBusy_ = false;
    std::deque<std::uint8_t> answers_;
};

}  // namespace quillon::emu
