// The Windows plugin under Wine while the interface floods DMX-In: changes
// come as fast as the line carries them (3,840 a second), far more than the
// host takes (each value is a message box it answers, and its handler takes
// a millisecond over each). The host still gets its turn: a value it sets is
// answered and reaches the wire, and Disable is answered and switches the
// interface off, while the flood goes on. A plugin that decoded all it had
// read inside one receive message kept the host's loop from its calls until
// the flood was over.
#include "WineTestSupport.h"

#include <algorithm>
#include <functional>

namespace quillon::wine {
namespace {

class WineFlood : public WineTest {
protected:
    std::size_t dmxInLinesSeen() const
    {
        return static_cast<std::size_t>(std::count_if(host->lines().begin(), host->lines().end(),
                                                      [](const std::string& l) { return l.rfind("dmxin ", 0) == 0; }));
    }

    bool traced(const std::string& line) const
    {
        const std::vector<std::string> all = trace();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    std::string details() const
    {
        const std::string out = host->outputText();
        return "end of the host's output:\n" + out.substr(out.size() > 2000 ? out.size() - 2000 : 0) + "\nerrors:\n" +
               host->errorText().substr(0, 2000) + "\n" + logTail();
    }
};

TEST_F(WineFlood, DmxInFloodLeavesTheHostItsTurn)
{
    emulator->setLoopback(false);
    emulator->setPaced(true);
    startHost();
    initAndEnable();
    // Behind even where message boxes are quick or not shown.
    call("dmxin-work 1", "dmxin-work -> 1 ms");
    // Far longer than any limit below: a host without its turn waits for
    // the flood's end.
    emulator->flood(std::chrono::seconds(120));
    // The host takes five or six values a second under Wine (a box each).
    ASSERT_TRUE(host->waitOutput([&] { return dmxInLinesSeen() >= 20; }, WaitLimit)) << "no DMX-In reached the host\n"
                                                                                     << details();

    // A frozen host answers after the flood (two minutes); one that gets its
    // turn within a fraction of a second. Five seconds tells them apart on
    // a busy machine. (How soon is measured by bench/flood-wine.sh from the
    // times recorded here.)
    constexpr auto NotFrozen = std::chrono::seconds(5);
    struct Turn {
        const char* line;
        const char* answer;
        const char* effect;  // what the interface shows once the call took effect
        std::function<bool()> tookEffect;
        // How long from the line to its answer and to its effect, in ms.
        const char* answeredProperty;
        const char* effectProperty;
    };
    const Turn turns[] = {
        {"set 7 99", "set -> true 99", "the value at the interface", [&] { return traced("cmd 48 06 63 set 7 99"); },
         "set_answered_ms", "set_to_wire_ms"},
        {"disable", "disable -> true", "the interface switched off",
         [&] { return !emulator->txEnabled() && !emulator->rxEnabled(); }, "disable_answered_ms", "disable_to_off_ms"},
    };
    for (const Turn& turn : turns) {
        SCOPED_TRACE(turn.line);
        // Each line goes at the next whole quarter second of the clock, a
        // moment that has nothing to do with the host's boxes (just after a
        // DMX-In value, as the wait above ends, the host is always free).
        const auto intoQuarter = std::chrono::steady_clock::now().time_since_epoch() % std::chrono::milliseconds(250);
        host->waitOutput([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::milliseconds(250) - intoQuarter));
        const auto sent = std::chrono::steady_clock::now();
        const auto since = [&] {
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count());
        };
        host->send(turn.line);
        // Reading the host's output while waiting keeps its DMX-In lines
        // from filling the pipe.
        ASSERT_TRUE(host->expectLine(turn.answer, NotFrozen))
            << "the host had no turn for \"" << turn.line << "\" within " << NotFrozen.count() << " s\n"
            << details();
        RecordProperty(turn.answeredProperty, since());
        ASSERT_TRUE(host->waitOutput(turn.tookEffect, NotFrozen))
            << "not within " << NotFrozen.count() << " s: " << turn.effect << "\n"
            << details();
        RecordProperty(turn.effectProperty, since());
    }
    emulator->flood(std::chrono::seconds(0));
    EXPECT_EQ(finish(), 0) << details();
}

}  // namespace
}  // namespace quillon::wine
