// The link's output while the line is behind: channel values waiting in the
// link coalesce per channel, every other command keeps its place, the cache
// keeps its meaning, and nothing waiting is lost when the port closes.
#include "link/HWInterface.h"
#include "support/TestPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace quillon::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::size_t Behind = 10000;  // far more than the link lets itself get ahead

class HWInterfaceBacklogTest : public ::testing::Test {
public:
    HWInterfaceBacklogTest()
    {
        control = backend.createSerialControl();
        serial = backend.serial;
        link = std::make_unique<HWInterface>();
        link->setComControl(serial);
        link->setComPort(1);
        EXPECT_TRUE(link->init());
        serial->clearWrites();
        backend.clearLog();
    }

    void set(int channel, std::uint8_t value) { link->SendCommandAddressValue(SetChannelValue, channel, value); }
    static Bytes value(int channel, std::uint8_t v)
    {
        return {static_cast<std::uint8_t>(channel > 256 ? 0x49 : 0x48), static_cast<std::uint8_t>((channel - 1) & 0xFF),
                v};
    }

    TestPlatform backend;
    std::unique_ptr<SerialControl> control;
    FakeSerial* serial = nullptr;
    std::unique_ptr<HWInterface> link;
};

TEST_F(HWInterfaceBacklogTest, LineThatKeepsUpGetsEveryCommandAtOnce)
{
    // Just under the mark: nothing waits, repeated channels included.
    serial->backlog = HWInterface::BehindBytes - 1;
    set(5, 1);
    set(5, 2);
    link->SendCommand(DisableTx);
    set(5, 3);
    EXPECT_THAT(serial->writes, ElementsAre(value(5, 1), value(5, 2), Bytes{0x46}, value(5, 3)));
    EXPECT_EQ(link->pendingCommands(), 0u);
    EXPECT_FALSE(serial->drainMark.has_value());
}

TEST_F(HWInterfaceBacklogTest, WaitingValuesCoalescePerChannelInOrderOfFirstWait)
{
    serial->backlog = Behind;
    set(5, 1);
    set(300, 2);
    set(5, 3);
    set(9, 4);
    set(300, 5);
    EXPECT_THAT(serial->writes, IsEmpty());
    EXPECT_EQ(link->pendingCommands(), 3u);
    ASSERT_TRUE(serial->drainMark.has_value());
    EXPECT_EQ(*serial->drainMark, HWInterface::LowMarkBytes);

    // One log line per call, as when every value is written.
    const auto lines = backend.logLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "[HWInterface] SendCommandAddressValue: Command=72, Channel=4, Value=3 (Debuglevel 3)");

    serial->drainLine();
    EXPECT_THAT(serial->writes, ElementsAre(value(5, 3), value(300, 5), value(9, 4)));
    EXPECT_EQ(link->pendingCommands(), 0u);
}

// The line caught up before the control called back: a new command still
// goes behind what waits, value or not.
TEST_F(HWInterfaceBacklogTest, NewCommandGoesBehindWhatWaitsWhenTheLineCaughtUp)
{
    serial->backlog = Behind;
    set(5, 1);
    link->SendCommand(DisableTx);
    serial->backlog = 0;
    set(6, 2);
    link->SendCommand(EnableTx);
    EXPECT_THAT(serial->writes, ElementsAre(value(5, 1), Bytes{0x46}, value(6, 2), Bytes{0x44}));
    EXPECT_EQ(link->pendingCommands(), 0u);
}

TEST_F(HWInterfaceBacklogTest, OtherCommandsKeepTheirPlaceBetweenValues)
{
    serial->backlog = Behind;
    set(5, 1);
    set(6, 1);
    link->SendCommand(DisableTx);
    set(5, 2);  // after the command: may not overtake it, nor replace the value before it
    set(6, 2);
    set(5, 3);  // replaces 2, which waits after the command
    link->SendCommandValue(0x70, 7);
    link->SendCommandAddress(0x50, 300);
    link->SendCommandAddressValue(0x52, 5, 9);  // not a channel value: queued like any command
    link->SendCommandAddressValue(0x52, 5, 9);
    set(6, 3);
    link->SendCommand(DisableRx);
    serial->drainLine();
    EXPECT_THAT(serial->writes,
                ElementsAre(value(5, 1), value(6, 1), Bytes{0x46}, value(5, 3), value(6, 2), Bytes{0x70, 7},
                            Bytes{0x51, 0x2B}, Bytes{0x52, 4, 9}, Bytes{0x52, 4, 9}, value(6, 3), Bytes{0x66}));
}

TEST_F(HWInterfaceBacklogTest, CacheHoldsWhatTheInterfaceWillHoldOnceDrained)
{
    serial->backlog = Behind;
    set(5, 10);
    EXPECT_EQ(link->lastValue(5), 10);
    backend.clearLog();
    set(5, 10);
    EXPECT_THAT(backend.logLines(), ElementsAre("[HWInterface] SendCommandAddressValue: Channel 5 is already at "
                                                "value 10, skipping (Debuglevel 2)"));
    // DMX output switched on clears the cache: the same value goes out once more, after the command.
    link->SendCommand(EnableTx);
    set(5, 10);
    serial->drainLine();
    EXPECT_THAT(serial->writes, ElementsAre(value(5, 10), Bytes{0x44}, value(5, 10)));

    // Once drained, an unchanged value is still kept off the line.
    serial->clearWrites();
    set(5, 10);
    EXPECT_THAT(serial->writes, IsEmpty());
}

TEST_F(HWInterfaceBacklogTest, LinkStaysOnlyALittleAheadOfTheLine)
{
    serial->backlog = Behind;
    serial->backlogGrows = true;
    for (int channel = 1; channel <= 512; ++channel) {
        set(channel, 7);
    }
    EXPECT_EQ(link->pendingCommands(), 512u);
    serial->setBacklog(HWInterface::LowMarkBytes);
    // Written until the line is AheadBytes behind, then asks again.
    const std::size_t written = serial->written().size();
    EXPECT_GE(serial->backlog, HWInterface::AheadBytes);
    EXPECT_LT(serial->backlog, HWInterface::AheadBytes + 3);
    EXPECT_EQ(written, serial->backlog - HWInterface::LowMarkBytes);
    ASSERT_TRUE(serial->drainMark.has_value());
    serial->drainLine();
    EXPECT_EQ(serial->writes.size(), 512u);
    EXPECT_EQ(serial->writes.back(), value(512, 7));
}

TEST_F(HWInterfaceBacklogTest, EverythingWaitingGoesOutBeforeThePortCloses)
{
    struct Case {
        const char* name;
        std::function<void(HWInterfaceBacklogTest&)> close;
        int reopens;  // a port change opens the new port again
    };
    const Case cases[] = {
        {"shutdown", [](HWInterfaceBacklogTest& t) { t.link->shutdown(); }, 0},
        {"port change", [](HWInterfaceBacklogTest& t) { t.link->setComPort(2); }, 1},
        {"teardown", [](HWInterfaceBacklogTest& t) { t.link.reset(); }, 0},
        {"another control", [](HWInterfaceBacklogTest& t) { t.link->setComControl(nullptr); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link = std::make_unique<HWInterface>();
        link->setComControl(serial);
        link->setComPort(1);
        ASSERT_TRUE(link->init());
        serial->clearWrites();
        serial->backlog = Behind;
        serial->closes = 0;
        serial->opens = 0;
        set(1, 1);
        set(512, 2);
        set(1, 3);
        link->SendCommand(DisableTx);
        link->SendCommand(DisableRx);
        EXPECT_THAT(serial->writes, IsEmpty());
        c.close(*this);
        EXPECT_THAT(serial->writes, ElementsAre(value(1, 3), value(512, 2), Bytes{0x46}, Bytes{0x66}));
        EXPECT_EQ(serial->closes, 1);
        EXPECT_EQ(serial->opens, c.reopens);
        if (link) {
            EXPECT_EQ(link->pendingCommands(), 0u);
        }
        // Nothing asks the control for the line any more.
        serial->clearWrites();
        serial->drainLine();
        EXPECT_THAT(serial->writes, IsEmpty());
        if (serial->portOpen()) {
            serial->setPortOpen(false);
        }
        link.reset();
    }
}

TEST_F(HWInterfaceBacklogTest, DeviceThatWentAwayDropsWhatWaits)
{
    serial->backlog = Behind;
    set(5, 1);
    link->SendCommand(DisableTx);
    ASSERT_TRUE(serial->drainMark.has_value());
    serial->setPortOpen(false);  // the control closed itself: the device is gone
    serial->drainLine();
    link->shutdown();
    EXPECT_THAT(serial->writes, IsEmpty());
    EXPECT_EQ(link->pendingCommands(), 0u);

    // A failed write the control reports later is a DMXError, not a failed call.
    std::vector<std::string> errors;
    link->setNotifyHandler([&](std::string_view source, const NotifyInfo& info) {
        if (source == "DMXError") {
            errors.push_back(std::get<std::string>(info));
        }
    });
    ASSERT_TRUE(link->init());
    serial->failWrites("The device is not connected.");
    EXPECT_THAT(errors, ElementsAre("Unable to write to HW at port 1: The device is not connected."));
    EXPECT_FALSE(link->portOpen());

    // Reopened, the link starts from an empty queue.
    ASSERT_TRUE(link->init());
    set(6, 1);
    EXPECT_THAT(serial->writes, ElementsAre(value(6, 1)));
}

}  // namespace
}  // namespace quillon::test
