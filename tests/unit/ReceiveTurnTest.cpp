// The host's share of its thread under DMX-In: a receive turn that took a
// while is followed by at least as long for the host, whether the next
// bytes wait for the link's follow-up timer or come with a receive event of
// their own. The test's clock moves only in the host's handler (a
// millisecond over each DMX-In value, say) and when the test gives the host
// its time.
#include "driver/clsOutputDriver.h"
#include "link/PortWatch.h"
#include "support/RecordingHelper.h"
#include "support/TestPlatform.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

const std::string App = "Velomar";
const std::string File = "Quillon.so";

// A driver enabled on the test's serial control, whose host takes `handler`
// over each DMX-In value it is handed.
struct Rig {
    explicit Rig(std::chrono::milliseconds handler)
    {
        helper->onCall = [this, handler] { *backend.clock += handler; };
        driver.init(App, File, helper);
        driver.Enable();
    }
    // The link's follow-up, when it is armed (the port watch's timer is the
    // one with the long interval).
    FakeTimer* followUp() const
    {
        for (FakeTimer* timer : backend.timers) {
            if (timer->enabled() && timer->interval < PortWatch::IntervalMs) {
                return timer;
            }
        }
        return nullptr;
    }
    std::chrono::steady_clock::time_point now() const { return *backend.clock; }
    std::size_t handed() const { return helper->calls.size(); }

    TestPlatform backend;
    std::shared_ptr<RecordingHelper> helper = std::make_shared<RecordingHelper>();
    clsOutputDriver driver;
};

// A flood larger than any turn: every turn is followed by a wait of at least
// its own length before the next, and each turn works some of it off.
TEST(ReceiveTurnTest, EachTurnOfAFloodIsFollowedByAsLongForTheHost)
{
    Rig rig(1ms);
    auto start = rig.now();
    rig.backend.serial->deliver(dmxIn(0, 2000));
    for (int turn = 0; turn < 10; ++turn) {
        SCOPED_TRACE("turn " + std::to_string(turn));
        const auto took = std::chrono::ceil<std::chrono::milliseconds>(rig.now() - start);
        ASSERT_GT(took, 0ms) << "the turn handed values on";
        FakeTimer* next = rig.followUp();
        ASSERT_NE(next, nullptr) << "input still waits";
        const std::chrono::milliseconds hostShare(next->interval);
        EXPECT_GE(hostShare, took);
        const std::size_t handed = rig.handed();
        *rig.backend.clock += hostShare;
        start = rig.now();
        next->fire();
        EXPECT_GT(rig.handed(), handed);
    }
}

// A follow-up that comes before the host's share is over (a timer that
// fires early) hands nothing on and comes back for the rest of the share.
TEST(ReceiveTurnTest, AnEarlyFollowUpWaitsForTheRestOfTheHostsShare)
{
    Rig rig(1ms);
    const auto start = rig.now();
    rig.backend.serial->deliver(dmxIn(0, 2000));
    const auto took = std::chrono::ceil<std::chrono::milliseconds>(rig.now() - start);
    FakeTimer* next = rig.followUp();
    ASSERT_NE(next, nullptr);
    const std::size_t handed = rig.handed();
    *rig.backend.clock += took - 3ms;
    next->fire();
    EXPECT_EQ(rig.handed(), handed) << "a turn inside the host's share";
    next = rig.followUp();
    ASSERT_NE(next, nullptr) << "the follow-up comes back";
    EXPECT_GE(std::chrono::milliseconds(next->interval), 3ms);
    *rig.backend.clock += std::chrono::milliseconds(next->interval);
    next->fire();
    EXPECT_GT(rig.handed(), handed);
}

// Bytes that come right after a turn wait for the end of the host's share
// after it; light input, whose turn took no time, is handed on as it comes.
TEST(ReceiveTurnTest, BytesThatComeDuringTheHostsShareWaitForItsEnd)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds handler;
        bool waits;
    };
    const Case cases[] = {
        {"a turn of 5 ms", 1ms, true},
        {"a turn that took no time", 0ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.handler);
        rig.backend.serial->deliver(dmxIn(0, 5));
        ASSERT_EQ(rig.handed(), 5U);
        ASSERT_EQ(rig.followUp(), nullptr) << "nothing left for a follow-up";
        rig.backend.serial->deliver(dmxIn(0, 5));
        if (!c.waits) {
            EXPECT_EQ(rig.handed(), 10U) << "handed on as they came";
            continue;
        }
        EXPECT_EQ(rig.handed(), 5U) << "handed on inside the host's share";
        FakeTimer* next = rig.followUp();
        ASSERT_NE(next, nullptr);
        const std::chrono::milliseconds rest(next->interval);
        EXPECT_GE(rest, 5ms) << "the host's share after a turn of 5 ms";
        *rig.backend.clock += rest;
        next->fire();
        EXPECT_EQ(rig.handed(), 10U);
    }
}

}  // namespace
}  // namespace quillon::test
