// Hosts that do their own work while the interface floods DMX-In at the
// line's full rate (quillon-flood-host.exe): one whose work runs on a window
// timer, as a form's Timer control does, and one whose own message loop
// works after every batch of messages. Each keeps its turns while the flood
// goes on: the plugin takes at most about half of the host's thread, the
// timer's ticks keep coming, and a SetChannel and a Disable made at their
// moment reach the interface at once. A plugin that began its next turn as
// soon as the last one ended (each receive message decoding at once) took
// over 90 % of such a host's thread, and a host that counts messages waited
// seconds for its turns.
//
// The limits are generous (a busy machine, 32-bit programs through an
// emulator); the times measured are recorded with the test's result.
#include "WineTestSupport.h"

#include <ostream>
#include <sstream>

namespace quillon::wine {
namespace {

struct Rhythm {
    const char* name;
    std::vector<std::string> args;  // after the program, before APP
    std::vector<std::string> more;  // after APP
    // Whether its turns come by the clock: a host that counts messages
    // waits for as many as it counts, however few the plugin sends.
    bool timed;
};

void PrintTo(const Rhythm& rhythm, std::ostream* out) { *out << rhythm.name; }

// Far beyond the goal (a turn every 100 ms; one DMX-In value's message box
// alone took over 600 ms to come up on a loaded machine, and 32-bit programs
// may run through an emulator), far below a host without turns (the whole
// flood).
constexpr auto TurnLimit = std::chrono::milliseconds(4000);
// The plugin's part of the host's thread during the flood, in percent: the
// goal is half at most, a plugin that decodes turn after turn takes nearly
// all of it.
constexpr long ShareLimit = 75;
// The flood outlasts the host's work (three seconds from the first value,
// its calls at most TurnLimit late); the test ends it once the host is done.
constexpr auto FloodLength = std::chrono::seconds(10);

class WineFloodHost : public WineTest, public ::testing::WithParamInterface<Rhythm> {
protected:
    // The number after `key` in the host's line that starts with `start`.
    std::optional<long> number(const std::string& start, const std::string& key) const
    {
        for (const std::string& line : host->lines()) {
            if (line.rfind(start, 0) != 0) {
                continue;
            }
            std::istringstream words(line);
            std::string word;
            while (words >> word) {
                long value = 0;
                if (word == key && words >> value) {
                    return value;
                }
            }
        }
        return std::nullopt;
    }

    std::string details() const
    {
        return "host's output:\n" + host->outputText() + "\nerrors:\n" + host->errorText().substr(0, 2000) + "\n" +
               logTail();
    }
};

TEST_P(WineFloodHost, KeepsItsTurnsWhileDmxInFloods)
{
    emulator->setLoopback(false);
    emulator->setPaced(true);
    std::vector<std::string> args = {QUILLON_WIN32_FLOODHOST};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.push_back(app);
    args.insert(args.end(), GetParam().more.begin(), GetParam().more.end());
    host = wineEnv().start(args);
    ASSERT_TRUE(host->expectLine("enable -> True", StartLimit)) << details();
    EXPECT_EQ(traceFrom(0, 4), EnableAllOn);
    emulator->flood(FloodLength);

    struct Call {
        const char* calling;
        const char* answer;
        std::function<std::optional<std::chrono::steady_clock::time_point>()> tookEffect;
        const char* property;
    };
    const Call calls[] = {
        {"calling set 7 99", "set 7 99 -> True", [&] { return tracedAt("cmd 48 06 63 set 7 99"); }, "set"},
        {"calling disable", "disable -> True", [&] { return tracedAt("cmd 66 rx off"); }, "disable"},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.calling);
        ASSERT_TRUE(host->expectLine(call.calling, WaitLimit)) << details();
        const auto calledAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(host->waitOutput([&] { return number(call.answer, "late").has_value(); }, WaitLimit)) << details();
        const long late = *number(call.answer, "late");
        RecordProperty(std::string(call.property) + "_late_ms", static_cast<int>(late));
        if (GetParam().timed) {
            EXPECT_LE(late, TurnLimit.count()) << "the host's call came this late (ms)\n" << details();
        }
        std::optional<std::chrono::steady_clock::time_point> effect;
        EXPECT_TRUE(eventually([&] { return (effect = call.tookEffect()).has_value(); }, WaitLimit)) << details();
        if (effect) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*effect - calledAt).count();
            RecordProperty(std::string(call.property) + "_to_wire_ms", static_cast<int>(ms));
            EXPECT_LE(ms, TurnLimit.count()) << "from the call to the interface (ms)";
        }
    }
    ASSERT_TRUE(host->waitOutput([&] { return number("turns", "plugin-share").has_value(); }, WaitLimit)) << details();
    const long gap = *number("turns", "longest-gap");
    const long share = *number("turns", "plugin-share");
    RecordProperty("longest_gap_ms", static_cast<int>(gap));
    RecordProperty("longest_gap_from_ms", static_cast<int>(number("turns", "from").value_or(-1)));
    RecordProperty("plugin_share_percent", static_cast<int>(share));
    RecordProperty("turns", static_cast<int>(*number("turns", "turns")));
    EXPECT_LE(share, ShareLimit) << "the plugin's part of the host's thread (%)\n" << details();
    if (GetParam().timed) {
        EXPECT_LE(gap, TurnLimit.count()) << "the longest time without a turn of the host's (ms)\n" << details();
    }
    EXPECT_FALSE(emulator->txEnabled());
    EXPECT_FALSE(emulator->rxEnabled());
    emulator->flood(std::chrono::seconds(0));
    EXPECT_EQ(host->waitExit(WaitLimit), 0) << details();
}

INSTANTIATE_TEST_SUITE_P(Rhythms, WineFloodHost,
                         ::testing::Values(Rhythm{"OnAWindowTimer", {"timer"}, {}, true},
                                           Rhythm{"AfterEachBatchOfMessages", {"batches"}, {"100"}, false}),
                         [](const ::testing::TestParamInfo<Rhythm>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::wine
