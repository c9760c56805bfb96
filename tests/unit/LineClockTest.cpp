// The line clock: the time bytes take on a line, the waits derived from it,
// and the count of bytes handed to a line that it cannot have carried yet.
#include "link/Protocol.h"
#include "platform/CloseDrain.h"
#include "platform/LineClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using Clock = LineClock::Clock;

constexpr LineSettings Slow8N2{.baudRate = 9600, .dataBits = 8, .stopBits = 2};  // 872 bytes a second

TEST(LineClockTest, LineTime)
{
    struct Case {
        const char* name;
        LineSettings line;
        std::uint64_t bytes;
        std::chrono::nanoseconds expected;
    };
    const Case cases[] = {
        {"one byte is rounded up, never early", InterfaceLine, 1, 86'806ns},
        {"a second of bytes is exact", InterfaceLine, 11'520, 1s},
        {"a tenth of a second of bytes", InterfaceLine, 1'152, 100ms},
        {"no bytes", InterfaceLine, 0, 0ns},
        {"two stop bits make eleven bit times", Slow8N2, 872, 1s},
        {"no baud rate paces nothing", LineSettings{}, 1'000, 0ns},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LineClock(c.line).lineTime(c.bytes), c.expected) << c.name;
    }
    EXPECT_EQ(LineClock(InterfaceLine).bytesPerSecond(), 11'520U);
}

TEST(LineClockTest, DrainAndCloseWaits)
{
    const LineClock line(InterfaceLine);
    struct Case {
        const char* name;
        std::size_t queued;
        std::size_t mark;
        std::chrono::milliseconds drain;
    };
    const Case drains[] = {
        {"at the mark", 100, 100, 0ms},
        {"below the mark", 10, 100, 0ms},
        {"part of a millisecond rounds up", 101, 100, 1ms},
        {"116 bytes above take just over 10 ms", 216, 100, 11ms},
        {"a tenth of a second above", 1'252, 100, 100ms},
    };
    for (const Case& c : drains) {
        EXPECT_EQ(line.drainWait(c.queued, c.mark), c.drain) << c.name;
    }

    struct CloseCase {
        const char* name;
        std::size_t held;
        std::chrono::milliseconds expected;
    };
    const CloseCase closes[] = {
        {"nothing held: the margin alone", 0, 250ms},
        {"one byte: a millisecond and the margin", 1, 251ms},
        {"a second of bytes and the margin", 11'520, 1'250ms},
        {"more than the cap allows", 30'000, 2'000ms},
    };
    for (const CloseCase& c : closes) {
        EXPECT_EQ(line.closeWait(c.held, 250ms, 2'000ms), c.expected) << c.name;
    }
}

// Bytes written to a control: what the line cannot have carried yet, as time
// passes, with an idle stretch that must not count as line time.
// A close's wait before the port's settings go back: on a clock the test
// moves, against a system that reports what it still holds.
TEST(LineClockTest, CloseWaitsUntilTheAdapterHadEveryByte)
{
    struct Case {
        const char* name;
        std::size_t writtenBytes;  // written at the close's start, less `writtenAgo`
        std::chrono::milliseconds writtenAgo;
        std::size_t systemHolds;                // what the driver reports at the start
        std::chrono::milliseconds drainsAfter;  // when it reports none (-1: never)
        std::chrono::milliseconds expectedWait;
        bool drained;
    };
    const auto margin = CloseDrain::AdapterMargin;
    const Case cases[] = {
        {"nothing written: no wait", 0, 0ms, 0, 0ms, 0ms, true},
        {"a switch-off just written to a driver that reports nothing: its line time and the margin", 8, 0ms, 0, 0ms,
         1ms + margin, true},
        {"bytes the line carried long ago: no wait", 8, 5s, 0, 0ms, 0ms, true},
        {"a universe just written: its 133 ms on the line and the margin", 1536, 0ms, 0, 0ms, 134ms + margin, true},
        {"a driver that holds bytes for 30 ms: the margin counts from then", 8, 0ms, 64, 30ms, 30ms + margin, true},
        {"a driver that never drains: the cap, and what it still held", 8, 0ms, 64, -1ms, 2000ms, false},
        {"a drain near the cap: the margin is cut by the cap", 8, 0ms, 64, 1990ms, 2000ms, true},
    };
    for (const Case& c : cases) {
        const Clock::time_point start = Clock::time_point{} + 1h;
        Clock::time_point now = start - c.writtenAgo;
        LineClock line(InterfaceLine);
        if (c.writtenBytes > 0) {
            line.written(now, c.writtenBytes);
        }
        now = start;
        const CloseDrain::Steps steps{
            .now = [&] { return now; },
            .held = [&]() -> std::size_t {
                const bool drained = c.drainsAfter >= 0ms && now - start >= c.drainsAfter;
                return drained ? 0 : c.systemHolds;
            },
            .wait = [&](std::chrono::milliseconds step) { now += step; },
        };
        const CloseDrain::Result result = CloseDrain::run(line, steps, 2000ms);
        EXPECT_EQ(result.waited, c.expectedWait) << c.name;
        EXPECT_EQ(result.drained, c.drained) << c.name;
        EXPECT_EQ(result.left, c.drained ? 0 : c.systemHolds) << c.name;
    }
}

TEST(LineClockTest, QueuedAsTheLineCarriesWrites)
{
    const Clock::time_point t0 = Clock::time_point{} + 1h;
    struct Step {
        const char* name;
        std::chrono::nanoseconds at;
        std::size_t write;
        std::size_t queued;
    };
    const Step steps[] = {
        {"nothing written", 0ns, 0, 0},
        {"a tenth of a second written", 0ns, 1'152, 1'152},
        {"half of it carried", 50ms, 0, 576},
        {"more written behind it", 50ms, 100, 676},
        {"one byte before the end", 100ms + 86'806ns * 99, 0, 1},
        {"all carried", 110ms, 0, 0},
        {"an idle line starts afresh", 1s, 10, 10},
        {"and carries them in their time", 1s + 868'056ns, 0, 0},
    };
    LineClock line(InterfaceLine);
    for (const Step& s : steps) {
        if (s.write > 0) {
            line.written(t0 + s.at, s.write);
        }
        EXPECT_EQ(line.queued(t0 + s.at), s.queued) << s.name;
    }
    line.written(t0 + 2s, 500);
    line.restart();
    EXPECT_EQ(line.queued(t0 + 2s), 0U) << "a fresh port forgets what was on the line";
}

// A paced sender takes what the line allows each time it looks: however
// unevenly it looks, the total stays exactly the line's rate (over many
// rebases of the origin), and readyAt says when a batch may go.
TEST(LineClockTest, PacedSenderKeepsTheExactRate)
{
    const Clock::time_point t0 = Clock::time_point{} + 1h;
    LineClock line(InterfaceLine);
    line.restart(t0);
    line.begin(t0);
    EXPECT_EQ(line.allowed(t0), 0U);
    EXPECT_EQ(line.readyAt(8), t0 + 694'445ns) << "8 bytes, rounded up";

    std::uint64_t taken = 0;
    const std::vector<std::chrono::nanoseconds> looks = {1ms, 3ms + 17ns, 7ms, 250ms, 251ms, 999ms, 1s, 2500ms, 10s};
    for (const auto at : looks) {
        const std::size_t allowed = line.allowed(t0 + at);
        line.take(allowed);
        taken += allowed;
        const auto expected = static_cast<std::uint64_t>(at.count()) * 11'520 / 1'000'000'000;
        EXPECT_EQ(taken, expected) << "after " << at.count() << " ns";
        EXPECT_EQ(line.allowed(t0 + at), 0U);
    }

    // A line that was busy keeps its origin; one that went idle restarts.
    line.begin(t0 + 10s);
    EXPECT_EQ(line.allowed(t0 + 10s + 1ms), 11U);
    line.begin(t0 + 20s);
    EXPECT_EQ(line.allowed(t0 + 20s), 0U) << "idle time is no line time";
}

}  // namespace
}  // namespace quillon::test
