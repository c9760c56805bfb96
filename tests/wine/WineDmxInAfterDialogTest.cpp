// DMX-In after the configuration window: the window's port pick resets the
// interface (which switches DMX-In off) and closing it switches DMX-In on
// again. Values that arrive from then on reach the host's helper.
#include "WineTestSupport.h"

#include <algorithm>

namespace quillon::wine {
namespace {

class WineDmxInAfterDialog : public WineTest {
protected:
    // The window lists COM1..COM9 only: a fixed number keeps the port pick.
    WineDmxInAfterDialog() { wantedCom = 2; }

    void SetUp() override
    {
        WineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (!wineEnv().hasDisplay()) {
            GTEST_SKIP() << "no display (Xvfb) for the window";
        }
        emulator->setLoopback(false);
        startHost();
    }

    std::size_t traced(const std::string& command) const
    {
        const std::vector<std::string> all = trace();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), command));
    }
};

TEST_F(WineDmxInAfterDialog, ValuesReachTheHostOnceDMXInIsOnAgain)
{
    initAndEnable();
    host->send("configure");
    call("dialog await lblInterfaceVersion \"Version 1.2 - Quillon Emulator\" 60000",
         "dialog lblInterfaceVersion = Version 1.2 - Quillon Emulator");
    EXPECT_FALSE(emulator->rxEnabled()) << "the window's port pick resets the interface";
    call("dialog close", "dialog -> ok");
    ASSERT_TRUE(host->expectLine("configure -> false")) << host->outputText();
    // The commands are written without waiting for the line: the interface
    // only reports values that change while DMX-In is on.
    ASSERT_TRUE(eventually([&] { return traced("cmd 64 rx on") == 2 && emulator->rxEnabled(); }, WaitLimit))
        << "DMX-In on again after closing";

    ASSERT_TRUE(emulator->setDmxIn(512, 255));
    call("await dmxin 512 255 20000", "dmxin 512 255");
    ASSERT_TRUE(emulator->setDmxIn(1, 7));
    call("await dmxin 1 7 20000", "dmxin 1 7");
    call("term", "term -> false");
    EXPECT_EQ(finish(), 0) << host->errorText() << logTail();
}

}  // namespace
}  // namespace quillon::wine
