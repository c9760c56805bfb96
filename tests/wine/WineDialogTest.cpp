// The native configuration window under Wine on the test display, driven by
// quillon-host.exe's dialog commands while configure waits inside it, with
// the emulator answering the statistics polls.
#include "WineTestSupport.h"

#include <cstdlib>

namespace quillon::wine {
namespace {

namespace fs = std::filesystem;

class WineDialog : public WineTest {
protected:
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

    // Waits (the host polling its loop) until the read-out shows `text`.
    void readOut(const std::string& control, const std::string& text)
    {
        call("dialog await " + control + " \"" + text + "\" 15000", "dialog " + control + " = " + text);
    }

    std::size_t traced(const std::string& command) const
    {
        std::size_t n = 0;
        for (const std::string& line : trace()) {
            n += line == command ? 1 : 0;
        }
        return n;
    }

    std::ptrdiff_t firstIndex(const std::string& command) const
    {
        const std::vector<std::string> all = trace();
        return std::find(all.begin(), all.end(), command) - all.begin();
    }

    std::ptrdiff_t lastIndex(const std::string& command) const
    {
        const std::vector<std::string> all = trace();
        const auto found = std::find(all.rbegin(), all.rend(), command);
        return found == all.rend() ? -1 : static_cast<std::ptrdiff_t>(all.rend() - found) - 1;
    }
};

class WineDialogOnCom1 : public WineDialog {
public:
    WineDialogOnCom1() { wantedCom = 1; }
};

class WineDialogOnCom2 : public WineDialog {
public:
    WineDialogOnCom2() { wantedCom = 2; }
};

TEST_F(WineDialogOnCom1, ReadOutsFollowTheInterfaceAndDMXOutGoesOffAfterClosing)
{
    call("dialog close", "dialog -> error: no dialog is open");
    initAndEnable();

    // Configure waits in the window; the next lines run from its loop.
    host->send("configure");
    readOut("cmbCOM", "COM1");
    readOut("lblInterfaceVersion", "Version 1.2 - Quillon Emulator");
    EXPECT_TRUE(eventually([&] { return traced("cmd 24 version") == 1; }, WaitLimit)) << "the load step's port choice";
    EXPECT_TRUE(eventually([&] { return traced("cmd 6c query startcode") > 0; }, WaitLimit))
        << "the statistics poll runs";

    // No DMX-In seen yet: the interface says its monitor has not started.
    readOut("lblRefreshRate", "No DMX in");
    readOut("lblHighestChannel", "No DMX in");
    readOut("lblLastStartCode", "No DMX in");

    ASSERT_TRUE(emulator->setDmxIn(300, 7));
    readOut("lblHighestChannel", "300");
    readOut("lblRefreshRate", "44 Hz");
    readOut("lblLastStartCode", "0");

    emulator->setFrameRate(30);
    emulator->setStartCode(204);
    ASSERT_TRUE(emulator->setDmxIn(512, 1));
    readOut("lblRefreshRate", "30 Hz");
    readOut("lblLastStartCode", "204");
    readOut("lblHighestChannel", "512");

    call("dialog check chkDMXOutActive off", "dialog -> ok");
    call("dialog text chkDMXOutActive", "dialog chkDMXOutActive = DMX-Out active");
    EXPECT_EQ(traced("cmd 46 tx off"), 0u) << "nothing about DMX-Out while the window is open";

    call("dialog close", "dialog -> ok");
    ASSERT_TRUE(host->expectLine("configure -> false")) << host->outputText();
    ASSERT_TRUE(eventually([&] { return traced("cmd 46 tx off") == 1 && traced("cmd 64 rx on") == 2; }, WaitLimit))
        << "DMX-Out off and DMX-In on again after closing";
    EXPECT_LT(lastIndex("cmd 6a query framerate"), firstIndex("cmd 46 tx off")) << "the polls end with the window";
    EXPECT_LT(firstIndex("cmd 46 tx off"), lastIndex("cmd 64 rx on"));

    call("dialog text lblRefreshRate", "dialog -> error: no dialog is open");
    call("term", "term -> false");
    EXPECT_EQ(finish(), 0) << host->errorText();
    EXPECT_EQ(wineEnv().regValue(settingsKey(), "DMXOutActive").value_or("<absent>"), "False");
}

TEST_F(WineDialogOnCom2, PortChoiceAsTheUserMakesItAndAPictureOfTheWindow)
{
    // COM8 has no device behind it.
    std::error_code ignored;
    fs::remove(wineEnv().prefix() / "dosdevices" / "com8", ignored);

    initAndEnable();
    host->send("configure");
    readOut("lblInterfaceVersion", "Version 1.2 - Quillon Emulator");

    // The read-outs as the picture shows them.
    ASSERT_TRUE(emulator->setDmxIn(24, 255));
    readOut("lblHighestChannel", "24");
    readOut("lblRefreshRate", "44 Hz");
    readOut("lblLastStartCode", "0");
    const fs::path picture = wineEnv().pluginFolder() / "dialog.png";
    call("dialog grab Z:" + picture.string(), "dialog -> ok Z:" + picture.string());
    const std::string png = readFile(picture);
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // The client area is 4215 x 3975 twips: 281 x 265 pixels at 96 dpi, and
    // the window is that plus its frame.
    const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_GE(be32(16), 281u);
    EXPECT_GE(be32(20), 265u);
    EXPECT_LT(be32(16), 281u + 20);
    EXPECT_LT(be32(20), 265u + 40);
    if (const char* keep = std::getenv("QUILLON_WINE_DIALOG_PICTURE")) {
        fs::copy_file(picture, keep, fs::copy_options::overwrite_existing);
    }

    // Picking the entry already shown still counts: reset and ask again.
    ASSERT_TRUE(eventually([&] { return traced("cmd 24 version") == 1; }, WaitLimit));
    call("dialog select cmbCOM COM2", "dialog -> ok");
    EXPECT_TRUE(eventually([&] { return traced("cmd 24 version") == 2; }, WaitLimit));
    // COM8 has no device: the port stays closed and the read-out falls back.
    call("dialog select cmbCOM COM8", "dialog -> ok");
    readOut("lblInterfaceVersion", "No Interface found");
    call("dialog select cmbCOM COM10", "dialog -> error: cmbCOM has no entry COM10");
    call("dialog check lblRefreshRate on", "dialog -> error: lblRefreshRate is not a check box");
    call("dialog text frmDMXIn", "dialog frmDMXIn = DMX-In");
    call("dialog text Label2", "dialog Label2 = (Use the VCP-Driver)");

    call("dialog close", "dialog -> ok");
    ASSERT_TRUE(host->expectLine("configure -> false")) << host->outputText();
    call("term", "term -> false");
    EXPECT_EQ(finish(), 0) << host->errorText();
    EXPECT_EQ(wineEnv().regValue(settingsKey(), "ComPort").value_or("<absent>"), "8") << "the port chosen is kept";
}

}  // namespace
}  // namespace quillon::wine
