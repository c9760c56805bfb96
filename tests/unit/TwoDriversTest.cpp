// Two driver objects alive in one process, both on the plugin's one serial
// control: the newest init owns the interface, and whatever the older object
// does afterwards (calls, Term, release) leaves the newer one's port,
// handlers, shared link and helper alone.
#include "driver/clsOutputDriver.h"
#include "driver/modMain.h"
#include "support/RecordingHelper.h"
#include "support/TestPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace quillon::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string App = "Velomar";
const std::string File = "Quillon.so";

bool set(clsOutputDriver& driver, std::int32_t channel, std::int32_t value)
{
    return driver.SetChannel(channel, value);
}

class TwoDriversTest : public ::testing::Test {
protected:
    TwoDriversTest()
    {
        EXPECT_FALSE(a->init(App, File, helperA));
        EXPECT_TRUE(a->Enable());
    }
    void startB()
    {
        EXPECT_FALSE(b.init(App, File, helperB));
        EXPECT_TRUE(b.Enable());
    }
    FakeSerial& serial() { return *backend.serial; }

    TestPlatform backend;
    std::shared_ptr<RecordingHelper> helperA = std::make_shared<RecordingHelper>();
    std::shared_ptr<RecordingHelper> helperB = std::make_shared<RecordingHelper>();
    std::unique_ptr<clsOutputDriver> a = std::make_unique<clsOutputDriver>();
    clsOutputDriver b;
};

// A's end, whichever way it comes, after B's init: B keeps writing, B's
// DMX-In reaches B's helper, and B's queue drains after a backlog. A had
// values waiting on a line that was behind when B came, so A's queue had a
// drain request of its own out.
TEST(TwoDriversEndTest, TheOlderObjectsEndLeavesTheNewerOneWorking)
{
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<clsOutputDriver>&)> end;
    };
    const Case cases[] = {
        {"A released", [](auto& a) { a.reset(); }},
        {"A Term'd", [](auto& a) { EXPECT_FALSE(a->Term()); }},
        {"A Term'd and released",
         [](auto& a) {
             EXPECT_FALSE(a->Term());
             a.reset();
         }},
        {"A disabled", [](auto& a) { EXPECT_TRUE(a->Disable()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlatform local;
        auto helperA = std::make_shared<RecordingHelper>();
        auto helperB = std::make_shared<RecordingHelper>();
        auto a = std::make_unique<clsOutputDriver>();
        clsOutputDriver b;
        a->init(App, File, helperA);
        a->Enable();
        FakeSerial& serial = *local.serial;
        serial.backlog = 10000;  // the line is behind: values wait
        for (int channel = 1; channel <= 4; ++channel) {
            set(*a, channel, 9);
        }
        ASSERT_GT(a->Hardware()->pendingCommands(), 0U);
        b.init(App, File, helperB);
        b.Enable();
        serial.backlog = 10000;
        for (int channel = 1; channel <= 4; ++channel) {
            set(b, channel, 7);
        }
        ASSERT_GT(b.Hardware()->pendingCommands(), 0U);

        c.end(a);

        EXPECT_TRUE(serial.portOpen()) << "B's port stays open";
        EXPECT_EQ(modMain().CurrentHardware, b.Hardware());
        EXPECT_EQ(modMain().PluginHelper, helperB);
        serial.clearWrites();
        serial.drainLine();
        EXPECT_EQ(b.Hardware()->pendingCommands(), 0U) << "B's queue drains";
        EXPECT_EQ(serial.written(), (Bytes{0x48, 0x00, 7, 0x48, 0x01, 7, 0x48, 0x02, 7, 0x48, 0x03, 7}));
        serial.clearWrites();
        EXPECT_TRUE(set(b, 5, 200));
        EXPECT_EQ(serial.written(), (Bytes{0x48, 0x04, 200})) << "B writes";
        serial.deliver({0xFE, 0x00, 0x21});
        EXPECT_THAT(helperB->namedCalls(), ElementsAre("VLMR_DMXIn_SetChannel 1 33"));
        EXPECT_THAT(helperA->namedCalls(), IsEmpty());
        local.clearLog();
        serial.failWrites("The device is not connected.");
        EXPECT_THAT(local.logLines(), Contains("[clsOutputDriver] Hardware_Notify: DMXError=Unable to write to HW at "
                                               "port 1: The device is not connected. (Debuglevel 2)"))
            << "B's write-failure handler is still there";
    }
}

// At B's init, A lets go of the port first: what A kept waiting is written,
// its port closes, and its waiting DMX-In input is dropped and counted in
// A's log. A's later calls behave as if its port were closed.
TEST_F(TwoDriversTest, TheNewestInitOwnsTheInterface)
{
    serial().backlog = 10000;
    set(*a, 3, 30);
    serial().backlog = 0;
    a->Hardware()->receive(Bytes{0xFE, 0x00, 0x01, 0xFE});
    serial().clearWrites();
    const int closes = serial().closes;
    backend.clearLog();
    startB();
    EXPECT_EQ(serial().closes, closes + 1) << "A's port closed before B opened it";
    ASSERT_GE(serial().writes.size(), 1U);
    EXPECT_EQ(serial().writes.front(), (Bytes{0x48, 0x02, 30})) << "A's waiting value went out first";
    EXPECT_THAT(backend.logLines(), Contains("[clsOutputDriver] Hardware_Notify: DMXError=Input dropped: 4 bytes "
                                             "received before the port closed were not handled (Debuglevel 2)"));
    EXPECT_FALSE(a->Hardware()->holdsControl());
    EXPECT_TRUE(b.Hardware()->holdsControl());

    serial().clearWrites();
    EXPECT_TRUE(set(*a, 1, 255)) << "as if A's port were closed";
    EXPECT_TRUE(a->Disable());
    EXPECT_THAT(serial().writes, IsEmpty());
    EXPECT_TRUE(serial().portOpen());
    serial().deliver({0xFE, 0x01, 0x02});
    EXPECT_THAT(helperB->namedCalls(), ElementsAre("VLMR_DMXIn_SetChannel 2 2"));
    EXPECT_THAT(helperA->namedCalls(), IsEmpty());
}

}  // namespace
}  // namespace quillon::test
