// The Windows plugin's close under Wine, against an adapter on a real
// pseudo-terminal that takes what waits only every 16 ms and notes the
// port's speed at each take: the last commands before Disable and Term (the
// switch-off, the last value, a universe still on its way after an overload)
// are all taken, every byte at the speed the port was opened with. A close
// that threw away what the driver still held, or changed the line under it,
// would leave the interface transmitting or with old values.
#include "WineTestSupport.h"
#include "support/SlowAdapter.h"
#include "support/TempFolder.h"

#include <algorithm>

#include <termios.h>

namespace quillon::wine {
namespace {

using test::channelsAfter;
using test::endsWith;
using test::SlowAdapter;
using Bytes = SlowAdapter::Bytes;

int frameValue(int frame, int channel) { return (channel + frame * 37) % 256; }

class WineCloseSpeed : public WineTest {
protected:
    void SetUp() override
    {
        WineTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        adapter = std::make_unique<SlowAdapter>(folder.path(), com);
        ASSERT_TRUE(adapter->ready());
        // The port is the adapter's, not the emulator's.
        wineEnv().linkComPort(com, std::filesystem::read_symlink(folder.path() / ("COM" + std::to_string(com))));
    }
    void TearDown() override
    {
        WineTest::TearDown();
        adapter.reset();
    }

    // Waits until what the adapter took ends with `tail`.
    void expectTaken(const Bytes& tail, const char* after)
    {
        EXPECT_TRUE(eventually([&] { return endsWith(adapter->taken(), tail); }, WaitLimit))
            << "after " << after << " the adapter took, at the end: " << test::hexTail(adapter->taken()) << "\n"
            << logTail();
    }

    test::TempFolder folder{"wine-close"};
    std::unique_ptr<SlowAdapter> adapter;
};

// One session ends three times: Disable after two values, Disable after
// four frames of the whole universe sent faster than the line carries them,
// and Term after one value.
TEST_F(WineCloseSpeed, EveryByteIsTakenAtTheSpeedThePortWasOpenedWith)
{
    startHost();
    call("init " + app, "init -> false");
    call("enable", "enable -> true");
    call("set 1 255", "set -> true 255");
    call("set 2 128", "set -> true 128");
    call("disable", "disable -> true");
    expectTaken({0x48, 0x00, 0xff, 0x48, 0x01, 0x80, 0x46, 0x66}, "Disable after two values");

    call("enable", "enable -> true");
    constexpr int Frames = 4;
    for (int frame = 1; frame <= Frames; ++frame) {
        for (int channel = 1; channel <= 512; ++channel) {
            host->send("set " + std::to_string(channel) + " " + std::to_string(frameValue(frame, channel)));
        }
    }
    call("disable", "disable -> true");
    expectTaken({0x46, 0x66}, "Disable after an overload");
    const std::vector<int> values = channelsAfter(adapter->taken());
    for (int channel = 1; channel <= 512; ++channel) {
        ASSERT_EQ(values[static_cast<std::size_t>(channel)], frameValue(Frames, channel)) << "channel " << channel;
    }

    call("enable", "enable -> true");
    call("set 7 42", "set -> true 42");
    call("term", "term -> false");
    expectTaken({0x48, 0x06, 0x2a}, "Term after a value");
    EXPECT_EQ(finish(), 0);

    for (const SlowAdapter::Take& take : adapter->takes()) {
        EXPECT_EQ(take.speed, speed_t{B115200}) << "took at another speed: " << test::hexTail(take.bytes);
    }
}

}  // namespace
}  // namespace quillon::wine
