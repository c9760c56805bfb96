// DMX-In at the port's close: once Disable, Term, a port change or a newer
// object's init has closed the port, nothing received before reaches the
// host; what still waited is dropped and counted in the log. And the note
// of input dropped under a flood, at most once a second while it lasts.
#include "driver/clsOutputDriver.h"
#include "driver/modMain.h"
#include "support/RecordingHelper.h"
#include "support/TestPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace quillon::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::string App = "Velomar";
const std::string File = "Quillon.so";

std::string dropNote(std::size_t bytes)
{
    return "[clsOutputDriver] Hardware_Notify: DMXError=Input dropped: " + std::to_string(bytes) +
           " bytes received before the port closed were not handled (Debuglevel 2)";
}

// The receive event decodes one batch and leaves the rest to the link's
// short timer; the close comes before the timer does. Then the timer runs
// as often as it asks to, and no value reaches the host.
TEST(InputAtCloseTest, NothingWaitingReachesTheHostAfterTheClose)
{
    struct Case {
        const char* name;
        std::function<void(clsOutputDriver& driver, clsOutputDriver& newer)> close;
    };
    const Case cases[] = {
        {"Disable", [](clsOutputDriver& d, clsOutputDriver&) { EXPECT_TRUE(d.Disable()); }},
        {"Term", [](clsOutputDriver& d, clsOutputDriver&) { EXPECT_FALSE(d.Term()); }},
        {"another port", [](clsOutputDriver& d, clsOutputDriver&) { d.Hardware()->setComPort(2); }},
        {"a newer object's init", [](clsOutputDriver&, clsOutputDriver& n) { n.init(App, File, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlatform backend;
        auto helper = std::make_shared<RecordingHelper>();
        clsOutputDriver newer;
        {
            clsOutputDriver driver;
            driver.init(App, File, helper);
            driver.Enable();
            backend.serial->deliver(dmxIn(0, 100));
            const std::size_t handed = helper->calls.size();
            const std::size_t waiting = driver.Hardware()->waitingInput();
            ASSERT_GT(handed, 0U);
            ASSERT_GT(waiting, 0U) << "the rest waits for the timer";
            backend.clearLog();

            c.close(driver, newer);

            for (int round = 0; round < 1000; ++round) {
                for (FakeTimer* timer : backend.timers) {
                    if (timer->interval < 100 && timer->enabled()) {
                        timer->fire();
                    }
                }
            }
            EXPECT_EQ(helper->calls.size(), handed) << "nothing after the close";
            EXPECT_THAT(backend.logLines(), Contains(dropNote(waiting)));
        }
    }
}

// The host closes the port from inside the box a DMX-In value shows (a
// nested loop): neither that value nor the one waiting behind it reaches
// the host, and both are counted.
TEST(InputAtCloseTest, DisableInsideAValuesBoxHandsNothingOn)
{
    TestPlatform backend;
    auto helper = std::make_shared<RecordingHelper>();
    clsOutputDriver driver;
    driver.init(App, File, helper);
    driver.Enable();
    backend.whileBoxOpen = [&] {
        backend.whileBoxOpen = nullptr;
        driver.Disable();
    };
    backend.serial->deliver({0xFE, 0x00, 0x01, 0xFE, 0x00, 0x02});
    EXPECT_THAT(helper->namedCalls(), IsEmpty());
    EXPECT_THAT(backend.logLines(), Contains(dropNote(6)));

    // Enabled again, the port's values reach the host as before.
    backend.whileBoxOpen = nullptr;
    driver.Enable();
    backend.serial->deliver({0xFE, 0x00, 0x03});
    EXPECT_THAT(helper->namedCalls(), ElementsAre("VLMR_DMXIn_SetChannel 1 3"));
}

// Input dropped past the bound is noted while the flood lasts, at most once
// a second on the platform's clock with how much since the last note, and
// the remainder once the waiting input is worked off.
TEST(InputAtCloseTest, OverrunIsNotedOnceASecondWhileItLasts)
{
    using namespace std::chrono_literals;
    TestPlatform backend;
    backend.clock = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<std::string> notes;
    Decoder decoder(
        [&](std::string_view source, const NotifyInfo& info) {
            if (source == source::DMXError) {
                notes.push_back(std::get<std::string>(info));
            }
        },
        30);
    const auto note = [](int bytes) {
        return "Input overrun: " + std::to_string(bytes) +
               " bytes dropped that arrived faster than they could be handled";
    };
    struct Step {
        std::chrono::milliseconds later;
        int values;  // received, 3 bytes each; nothing is decoded between
        std::vector<std::string> notes;
    };
    const Step steps[] = {
        {0ms, 14, {}},           // 12 bytes past the bound of 30
        {500ms, 10, {}},         // 30 more
        {600ms, 1, {note(45)}},  // a second after the first drop
        {500ms, 10, {}},         // 30 more, half a second after the note
        {300ms, 10, {}},         // 30 more
        {200ms, 1, {note(63)}},  // a second after the note
    };
    for (const Step& step : steps) {
        *backend.clock += step.later;
        decoder.receive(dmxIn(0, step.values));
        EXPECT_THAT(notes, ElementsAreArray(step.notes)) << step.values << " values later";
        notes.clear();
    }
    decoder.receive(dmxIn(0, 10));  // 30 more, then the flood ends
    while (decoder.decodeWaiting(ReceivePump::BatchBytes)) {
    }
    EXPECT_THAT(notes, ElementsAre(note(30)));
}

}  // namespace
}  // namespace quillon::test
