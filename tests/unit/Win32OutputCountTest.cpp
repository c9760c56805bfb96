// How much a Windows serial port still holds to send: the driver's count
// already holds the write in flight (COMSTAT's cbOutQue counts the bytes of
// every write not yet sent), so that write is added only when the driver
// cannot be asked.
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

}  // namespace
}  // namespace quillon::test
