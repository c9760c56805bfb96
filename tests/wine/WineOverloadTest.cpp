// The Windows plugin under Wine against an interface whose line runs at its
// real rate: a host that sends far more than the line carries and then
// switches off leaves the interface with its last values and switched off.
#include "WineTestSupport.h"

#include <algorithm>
#include <array>

namespace quillon::wine {
namespace {

class WineOverload : public WineTest {};

TEST_F(WineOverload, LastValuesAndSwitchOffReachTheInterfaceAfterAnOverload)
{
    emulator->setLoopback(false);
    emulator->setPaced(true);
    startHost();
    initAndEnable();
    // Several seconds of line, sent as fast as the host takes them.
    constexpr int Sets = 12000;
    std::array<int, 512> last{};
    for (int i = 0; i < Sets; ++i) {
        const int channel = 1 + (i * 7) % 512;
        const int value = 1 + (i / 3) % 250;
        last[static_cast<std::size_t>(channel - 1)] = value;
        host->send("set " + std::to_string(channel) + " " + std::to_string(value));
    }
    call("disable", "disable -> true");
    std::array<std::uint8_t, 512> universe{};
    ASSERT_TRUE(eventually(
        [&] {
            universe = emulator->universe();
            return std::equal(universe.begin(), universe.end(), last.begin());
        },
        WaitLimit))
        << "channel 1 holds " << int(universe[0]) << ", the host's last is " << last[0];
    ASSERT_TRUE(eventually([&] { return !emulator->txEnabled() && !emulator->rxEnabled(); }, WaitLimit));
    const auto all = trace();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "cmd 46 tx off");
    EXPECT_EQ(all.back(), "cmd 66 rx off");
    EXPECT_EQ(finish(), 0) << host->errorText();
}

}  // namespace
}  // namespace quillon::wine
