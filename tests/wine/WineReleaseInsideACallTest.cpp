// A host that lets go of the plugin object while the plugin is still at work
// for it: from inside its DMX-In handler (the helper's VLMR_DMXIn_SetChannel,
// called from the plugin's receive handler, after the value's message box),
// or from its own message loop while Configure waits in the window. The
// plugin finishes what it was doing, then ends the object and its state; the
// host goes on, and a new object starts afresh.
#include "WineTestSupport.h"

#include <algorithm>

namespace quillon::wine {
namespace {

constexpr const char* DmxValueLogLine =
    "[clsOutputDriver] Hardware_Notify: object DMXValue created, setting contained dmx-in channel (Debuglevel 1)\r\n";

class WineReleaseInsideACall : public WineTest {
protected:
    // The window lists COM1..COM9 only: a fixed number keeps the port pick.
    WineReleaseInsideACall() { wantedCom = 2; }

    std::filesystem::path logFile() const { return wineEnv().pluginFolder() / "Quillon.log"; }

    static std::string lines(const std::vector<std::string>& all)
    {
        std::string text;
        for (const std::string& line : all) {
            text += line + "\n";
        }
        return text;
    }

    std::string details() const { return host->outputText() + "\nerrors:\n" + host->errorText() + "\n" + logTail(); }

    // A new object after the release: a fresh init, the interface switched
    // on again and a value on the wire, and a host that ends normally.
    void newObjectWorks()
    {
        call("create", "create -> ok");
        if (HasFailure()) {
            return;  // a host that is gone answers nothing more
        }
        const std::size_t before = trace().size();
        call("init " + app, "init -> false");
        call("enable", "enable -> true");
        call("set 7 99", "set -> true 99");
        std::vector<std::string> expected(EnableAllOn.begin(), EnableAllOn.end());
        expected.push_back("cmd 48 06 63 set 7 99");
        EXPECT_TRUE(eventually(
            [&] {
                const std::vector<std::string> all = trace();
                return all.size() >= before + expected.size() &&
                       std::equal(expected.begin(), expected.end(),
                                  all.end() - static_cast<std::ptrdiff_t>(expected.size()));
            },
            WaitLimit))
            << "the new object's Enable and value, last on the wire; trace from the create on:\n"
            << lines(traceFrom(before, 12)) << details();
        call("term", "term -> false");
        EXPECT_EQ(finish(), 0) << details();
    }
};

TEST_F(WineReleaseInsideACall, FromTheHelpersDmxInCall)
{
    emulator->setLoopback(false);
    startHost();
    initAndEnable();
    const std::size_t logStart = readFile(logFile()).size();
    call("release dmxin", "release -> armed");
    ASSERT_TRUE(emulator->setDmxIn(5, 128));
    ASSERT_TRUE(host->expectLine("dmxin 5 128")) << details();
    ASSERT_TRUE(host->expectLine("release -> ok in dmxin 5 128")) << details();
    EXPECT_EQ(count(readFile(logFile()).substr(logStart), DmxValueLogLine), 1u) << logTail();
    newObjectWorks();
}

TEST_F(WineReleaseInsideACall, WhileConfigureWaitsInTheWindow)
{
    if (!wineEnv().hasDisplay()) {
        GTEST_SKIP() << "no display (Xvfb) for the window";
    }
    emulator->setLoopback(false);
    startHost();
    initAndEnable();
    host->send("configure");
    call("dialog await lblInterfaceVersion \"Version 1.2 - Quillon Emulator\" 60000",
         "dialog lblInterfaceVersion = Version 1.2 - Quillon Emulator");
    // The host's last reference goes while Configure is still running.
    call("release", "release -> ok");
    call("dialog text lblInterfaceVersion", "dialog lblInterfaceVersion = Version 1.2 - Quillon Emulator");
    call("dialog close", "dialog -> ok");
    ASSERT_TRUE(host->expectLine("configure -> false")) << details();
    newObjectWorks();
}

}  // namespace
}  // namespace quillon::wine
