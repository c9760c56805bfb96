// How much a Windows serial port still holds to send: the driver's count
// already holds the write in flight (COMSTAT's cbOutQue counts the bytes of
// every write not yet sent), so that write is added only when the driver
// cannot be asked. And how long a close waits once the driver is empty: the
// line's last byte and the adapter's margin after it.
#include "backends/win32/OutputCount.h"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

TEST(Win32OutputCountTest, TheWriteInFlightIsCountedOnce)
{
    struct Case {
        const char* name;
        std::size_t queued;
        std::optional<std::size_t> driverCount;
        std::size_t inFlight;
        std::size_t expected;
    };
    const Case cases[] = {
        {"driver asked, a write under way", 10, 300, 200, 310},
        {"driver asked, its write partly sent", 0, 57, 230, 57},
        {"driver asked, nothing to send", 0, 0, 0, 0},
        {"driver cannot be asked, a write under way", 10, std::nullopt, 200, 210},
        {"driver cannot be asked, no write", 10, std::nullopt, 0, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32::bytesStillToSend(c.queued, c.driverCount, c.inFlight), c.expected) << c.name;
    }
}

TEST(Win32OutputCountTest, ACloseLetsTheLineChangeOnlyAfterTheAdapterHadItsMargin)
{
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        milliseconds lineLeft;  // until the line's clock has carried the last byte
        bool driverHeldBytes;
        milliseconds expected;
    };
    constexpr milliseconds Margin{50};
    const Case cases[] = {
        {"a line idle for a second", milliseconds(-1000), false, milliseconds(0)},
        {"a line free for less than the margin", milliseconds(-20), false, milliseconds(30)},
        {"the last byte just written", milliseconds(0), false, milliseconds(50)},
        {"bytes still on the line by its clock", milliseconds(40), false, milliseconds(90)},
        {"the driver was slower than the clock", milliseconds(-1000), true, milliseconds(50)},
        {"the driver emptied before the clock ran out", milliseconds(10), true, milliseconds(60)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32::settleWait(c.lineLeft, c.driverHeldBytes, Margin), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace quillon::test
