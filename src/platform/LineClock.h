// The line's own clock: how long bytes take on a serial line, and how many a
// line has carried since they were handed to it. The serial controls use it
// to tell what the line cannot have carried yet and how long a drain or a
// close has to wait; the emulator paces each direction of its line with it.
//
// Bytes are counted from an origin, so the rate holds exactly over any
// stretch however late the caller looks; an idle line starts counting afresh
// when bytes are handed to it again. A line of 0 bytes a second carries
// everything at once.
#pragma once

#include "platform/LineSettings.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quillon {

class LineClock {
public:
    using Clock = std::chrono::steady_clock;

    constexpr LineClock() = default;
    constexpr explicit LineClock(const LineSettings& line)
        : bytesPerSecond_(line.baudRate > 0 ? static_cast<std::uint64_t>(line.bytesPerSecond()) : 0)
    {}

    constexpr std::uint64_t bytesPerSecond() const { return bytesPerSecond_; }

    // How long `bytes` take on the line, rounded up so no byte is early.
    constexpr std::chrono::nanoseconds lineTime(std::uint64_t bytes) const
    {
        if (bytesPerSecond_ == 0) {
            return std::chrono::nanoseconds::zero();
        }
        return std::chrono::nanoseconds(
            static_cast<std::int64_t>((bytes * NanosPerSecond + bytesPerSecond_ - 1) / bytesPerSecond_));
    }

    // Whole milliseconds the line needs to carry what is queued above `mark`;
    // 0 when no more than `mark` is queued.
    constexpr std::chrono::milliseconds drainWait(std::size_t queued, std::size_t mark) const
    {
        if (queued <= mark) {
            return std::chrono::milliseconds::zero();
        }
        return std::chrono::ceil<std::chrono::milliseconds>(lineTime(queued - mark));
    }

    // How long a close may wait for `held` bytes to reach the device: their
    // line time and `margin`, at most `cap`.
    constexpr std::chrono::milliseconds closeWait(std::size_t held, std::chrono::milliseconds margin,
                                                  std::chrono::milliseconds cap) const
    {
        return std::min(std::chrono::ceil<std::chrono::milliseconds>(lineTime(held)) + margin, cap);
    }

    // --- the bytes handed to the line ------------------------------------------

    // Bytes are waiting from `now` on; an idle line starts counting afresh.
    void begin(Clock::time_point now)
    {
        if (freeAt() < now) {
            restart(now);
        }
    }
    // `bytes` are handed to the line.
    void take(std::size_t bytes)
    {
        count_ += bytes;
        // Move the origin in whole steps of exact line time so the count stays small.
        const std::uint64_t step = rebaseBytes();
        while (step > 0 && count_ >= step) {
            origin_ += lineTime(step);
            count_ -= step;
        }
    }
    // Bytes written at `now`: what a control hands the device.
    void written(Clock::time_point now, std::size_t bytes)
    {
        begin(now);
        take(bytes);
    }
    // The line starts idle at `now` (a fresh port, a change of pace); a
    // default time point forgets everything handed to it.
    void restart(Clock::time_point now = {})
    {
        origin_ = now;
        count_ = 0;
    }

    // Bytes the line has carried since the origin and that were not taken yet:
    // what a paced sender may hand it now.
    std::size_t allowed(Clock::time_point now) const
    {
        if (bytesPerSecond_ == 0) {
            return SIZE_MAX;
        }
        const std::uint64_t carried = carriedBy(now);
        return carried > count_ ? static_cast<std::size_t>(carried - count_) : 0;
    }
    // Bytes handed to the line that it cannot have carried by `now`.
    std::size_t queued(Clock::time_point now) const
    {
        if (now >= freeAt()) {
            return 0;
        }
        if (now >= origin_) {
            return static_cast<std::size_t>(count_ - std::min(count_, carriedBy(now)));
        }
        // The origin has moved past `now` in whole steps: what lies between
        // them is still to go too.
        const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(origin_ - now).count();
        const auto before = (static_cast<std::uint64_t>(ahead) * bytesPerSecond_ + NanosPerSecond - 1) / NanosPerSecond;
        return static_cast<std::size_t>(count_ + before);
    }
    // When `bytes` more than those taken will have been carried.
    Clock::time_point readyAt(std::size_t bytes) const
    {
        return origin_ + std::chrono::duration_cast<Clock::duration>(lineTime(count_ + bytes));
    }
    // When the line will have carried everything handed to it.
    Clock::time_point freeAt() const { return readyAt(0); }

private:
    static constexpr std::uint64_t NanosPerSecond = 1'000'000'000;

    // A tenth of a second of bytes (1152 at 11,520 a second take exactly 100 ms).
    constexpr std::uint64_t rebaseBytes() const { return bytesPerSecond_ / 10; }

    std::uint64_t carriedBy(Clock::time_point now) const
    {
        if (now <= origin_) {
            return 0;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin_).count();
        return static_cast<std::uint64_t>(elapsed) * bytesPerSecond_ / NanosPerSecond;
    }

    std::uint64_t bytesPerSecond_ = 0;
    Clock::time_point origin_{};
    std::uint64_t count_ = 0;
};

}  // namespace quillon
