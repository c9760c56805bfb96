// The configuration dialog end to end: the built Quillon.so in quillon-host
// with its built-in emulator (--emulate, traced on standard error), the
// window on the offscreen platform, driven by the host's dialog commands
// while configure waits inside it.
#include "support/HostEnvironment.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace quillon::e2e {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::count;

class DialogEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A copy of the plugin file, so that its log is this test's own.
        fs::create_directories(root / "plugin");
        fs::copy_file(QUILLON_PLUGIN_PATH, root / "plugin" / "Quillon.so");
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        std::map<std::string, std::string> env = test::hostEnvironment(root);
        env.erase("TMPDIR");
        env.erase("QUILLON_PORTS_DIR");
        host = std::make_unique<ChildProcess>(std::vector<std::string>{QUILLON_HOST_PATH, "--plugin",
                                                                       (root / "plugin" / "Quillon.so").string(),
                                                                       "--emulate", "--emu-trace"},
                                              env);
    }

    void TearDown() override
    {
        host.reset();
        if (HasFailure()) {
            temp.keepForALook();
        }
    }

    // Sends a line and reads on to the line it must give.
    void call(const std::string& line, const std::string& expected)
    {
        host->send(line);
        ASSERT_TRUE(host->expectLine(expected)) << line << ": expected \"" << expected << "\"\noutput:\n"
                                                << host->outputText() << "\nstderr:\n"
                                                << host->errorText();
    }
    // Waits (the host polling its event loop) until the read-out shows `text`.
    void readOut(const std::string& control, const std::string& text)
    {
        call("dialog await " + control + " \"" + text + "\" 15000", "dialog " + control + " = " + text);
    }
    bool traced(const std::string& command)
    {
        return host->waitOutput([&] { return host->errorText().find("emu: " + command) != std::string::npos; });
    }

    test::TempFolder temp{"dialog-e2e"};
    const fs::path root = temp.path();
    std::unique_ptr<ChildProcess> host;
};

TEST_F(DialogEndToEnd, ReadOutsFollowTheInterfaceAndDMXOutGoesOffAfterClosing)
{
    call("dialog close", "dialog -> error: no dialog is open");
    call("init", "init -> false");
    call("enable", "enable -> true");

    // Configure blocks in the window; the next lines run from its loop.
    host->send("configure");
    readOut("cmbCOM", "COM1");
    readOut("lblInterfaceVersion", "Version 1.2 - Quillon Emulator");
    ASSERT_TRUE(traced("cmd 24 version"));
    ASSERT_TRUE(traced("cmd 6c query startcode")) << "the statistics poll runs";

    // No DMX-In seen yet: the interface says its monitor has not started.
    readOut("lblRefreshRate", "No DMX in");
    readOut("lblHighestChannel", "No DMX in");
    readOut("lblLastStartCode", "No DMX in");

    call("emu dmxin 300 7", "emu -> ok dmxin 300 7");
    readOut("lblHighestChannel", "300");
    readOut("lblRefreshRate", "44 Hz");
    readOut("lblLastStartCode", "0");

    call("emu framerate 30", "emu -> ok framerate 30");
    call("emu startcode 204", "emu -> ok startcode 204");
    call("emu dmxin 512 1", "emu -> ok dmxin 512 1");
    readOut("lblRefreshRate", "30 Hz");
    readOut("lblLastStartCode", "204");
    readOut("lblHighestChannel", "512");

    call("dialog check chkDMXOutActive off", "dialog -> ok");
    call("dialog text chkDMXOutActive", "dialog chkDMXOutActive = DMX-Out active");
    EXPECT_EQ(count(host->errorText(), "emu: cmd 46"), 0u) << "nothing about DMX-Out while the window is open";

    call("dialog close", "dialog -> ok");
    ASSERT_TRUE(host->expectLine("configure -> false")) << host->outputText();
    ASSERT_TRUE(traced("cmd 46 tx off")) << host->errorText();
    ASSERT_TRUE(host->waitOutput([&] { return count(host->errorText(), "emu: cmd 64 rx on") == 2; }))
        << "once from enable, once after closing\n"
        << host->errorText();
    const std::string trace = host->errorText();
    EXPECT_LT(trace.rfind("emu: cmd 6a query framerate"), trace.find("emu: cmd 46 tx off"))
        << "DMX-Out off comes after the last poll";
    EXPECT_LT(trace.find("emu: cmd 46 tx off"), trace.rfind("emu: cmd 64 rx on"));

    call("dialog text lblRefreshRate", "dialog -> error: no dialog is open");
    call("term", "term -> false");
    host->closeInput();
    EXPECT_EQ(host->waitExit(), 0) << host->errorText();
    EXPECT_EQ(count(host->errorText(), "emu: cmd 46"), 1u) << "term sends nothing";
}

TEST_F(DialogEndToEnd, PortChoiceAsTheUserMakesItAndAPictureOfTheWindow)
{
    call("init", "init -> false");
    call("enable", "enable -> true");
    host->send("configure");
    readOut("lblInterfaceVersion", "Version 1.2 - Quillon Emulator");

    // Picking the entry already shown still counts: reset and ask again.
    ASSERT_TRUE(host->waitOutput([&] { return count(host->errorText(), "emu: cmd 24 version") == 1; }));
    call("dialog select cmbCOM COM1", "dialog -> ok");
    ASSERT_TRUE(host->waitOutput([&] { return count(host->errorText(), "emu: cmd 24 version") == 2; }))
        << host->errorText();
    // COM2 has no device: the port stays closed and the read-out falls back.
    call("dialog select cmbCOM COM2", "dialog -> ok");
    readOut("lblInterfaceVersion", "No Interface found");
    call("dialog select cmbCOM COM10", "dialog -> error: cmbCOM has no entry COM10");
    call("dialog check lblRefreshRate on", "dialog -> error: lblRefreshRate is not a check box");

    const fs::path picture = root / "dialog.png";
    call("dialog grab " + picture.string(), "dialog -> ok " + picture.string());
    EXPECT_GT(fs::file_size(picture), 0u);

    call("dialog close", "dialog -> ok");
    ASSERT_TRUE(host->expectLine("configure -> false")) << host->outputText();
    call("term", "term -> false");
    host->closeInput();
    EXPECT_EQ(host->waitExit(), 0) << host->errorText();
}

}  // namespace
}  // namespace quillon::e2e
