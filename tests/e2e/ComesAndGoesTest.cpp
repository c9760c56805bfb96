// An interface that comes and goes, end to end: quillon-host with the built
// Quillon.so against the emulator on a real pseudo-terminal. The cable is
// pulled and put back, the COM link leads somewhere else, a message box
// holds up the receive handler; and the tools take away the links they made
// however they end.
#include "support/HostEnvironment.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/Text.h"

#include "Emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace quillon::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

constexpr std::chrono::milliseconds WaitLimit = 20s;

using test::count;
using test::eventually;
using test::readFile;

std::size_t entries(const fs::path& folder)
{
    std::error_code error;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, error), fs::directory_iterator()));
}

class ComesAndGoes : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quillon-replug-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root / "plugin");
        fs::copy_file(QUILLON_PLUGIN_PATH, plugin());
        for (const char* folder : {"runtime", "tmp"}) {
            fs::create_directories(root / folder);
            fs::permissions(root / folder, fs::perms::owner_all);
        }
    }

    void TearDown() override
    {
        host.reset();
        emulator.reset();
        if (!HasFailure()) {
            fs::remove_all(root);
        } else {
            std::fprintf(stderr, "kept %s for a look\n", root.c_str());
        }
    }

    // An emulator of the test's own, linked as COM1.
    void startEmulator()
    {
        emulator = std::make_unique<emu::Emulator>();
        emu::linkComPort(portsDir(), 1, emulator->start());
    }
    // The cable, as quillon-emu pulls it: the COM link goes first, so a
    // freed pseudo-terminal number taken by someone else is never opened.
    void unplug()
    {
        emu::unlinkComPort(portsDir(), 1, emulator->devicePath());
        emulator->unplug();
    }
    void plugBack() { emu::linkComPort(portsDir(), 1, emulator->plug()); }

    fs::path plugin() const { return root / "plugin" / "Quillon.so"; }
    fs::path portsDir() const { return root / "ports"; }
    fs::path logFile() const { return root / "plugin" / "Quillon.log"; }
    std::string log() const { return readFile(logFile()); }

    std::map<std::string, std::string> environment() const { return test::hostEnvironment(root); }

    ChildProcess& startHost(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"--plugin", plugin().string()});
        args.insert(args.begin(), QUILLON_HOST_PATH);
        host = std::make_unique<ChildProcess>(args, environment());
        return *host;
    }

    void call(const std::string& line, const std::string& expected)
    {
        host->send(line);
        ASSERT_TRUE(host->expectLine(expected)) << line << ": expected \"" << expected << "\"\noutput:\n"
                                                << host->outputText() << "\nstderr:\n"
                                                << host->errorText();
    }

    fs::path root;
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<ChildProcess> host;
};

// ---------------------------------------------------------------------------
// No link left behind

struct Ending {
    const char* name;
    int signal;  // 0: the script ends
};
const Ending Endings[] = {{"end of script", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

// Ends `process` as `how` says. The host ends by the signal itself after
// cleaning up; the emulator counts a signal as a normal end.
void end(ChildProcess& process, const Ending& how, bool diesBySignal)
{
    if (how.signal == 0) {
        process.closeInput();
        EXPECT_EQ(process.waitExit(), 0) << how.name << "\n" << process.errorText();
    } else {
        ::kill(process.pid(), how.signal);
        EXPECT_EQ(process.waitExit(), diesBySignal ? 128 + how.signal : 0) << how.name << "\n" << process.errorText();
    }
}

TEST_F(ComesAndGoes, TheHostTakesAwayItsLinkAndTemporaryFolderHoweverItEnds)
{
    for (const bool ownFolder : {true, false}) {
        for (const Ending& how : Endings) {
            SCOPED_TRACE(std::string(how.name) + (ownFolder ? ", temporary ports folder" : ", --ports-dir"));
            const fs::path given = root / "given-ports";
            std::vector<std::string> args = {"--emulate"};
            if (!ownFolder) {
                args.insert(args.end(), {"--ports-dir", given.string()});
            }
            ChildProcess& h = startHost(args);
            call("init", "init -> false");
            call("enable", "enable -> true");
            ASSERT_GE(h.lines().size(), 2u);
            ASSERT_EQ(h.lines()[1].rfind("emu -> linked COM1 -> /dev/pts/", 0), 0u) << h.lines()[1];
            if (ownFolder) {
                // Its ports folder, and the folder of the emulated show's settings.
                EXPECT_EQ(entries(root / "tmp"), 2u) << "the host's temporary folders";
            } else {
                EXPECT_TRUE(fs::is_symlink(given / "COM1"));
            }
            end(h, how, true);
            EXPECT_EQ(entries(root / "tmp"), 0u) << "temporary folder left behind";
            EXPECT_FALSE(fs::is_symlink(fs::symlink_status(given / "COM1"))) << "COM link left behind";
            host.reset();
        }
    }
}

// Started with SIGINT and SIGHUP ignored (nohup, a background job), the host
// leaves them ignored: the show goes on through both and ends with its
// script. A host that took them over would end at the first, as above.
TEST_F(ComesAndGoes, SignalsTheCallerIgnoresLeaveTheShowRunning)
{
    ChildProcess& h = [&]() -> ChildProcess& {
        const test::HangupAndInterruptIgnored ignored;
        return startHost({"--emulate"});
    }();
    call("init", "init -> false");
    call("enable", "enable -> true");
    ASSERT_EQ(::kill(h.pid(), SIGINT), 0);
    ASSERT_EQ(::kill(h.pid(), SIGHUP), 0);
    // Both signals have come before the host reads these lines, and what
    // their handler would do runs on the loop's next turns.
    ASSERT_NO_FATAL_FAILURE(call("set 1 255", "set -> true 255"));
    ASSERT_NO_FATAL_FAILURE(call("name", "name -> Quillon - USB DMX Interface"));
    h.closeInput();
    EXPECT_EQ(h.waitExit(), 0) << h.errorText();
}

TEST_F(ComesAndGoes, TheEmulatorTakesAwayItsLinkHoweverItEnds)
{
    for (const Ending& how : Endings) {
        SCOPED_TRACE(how.name);
        ChildProcess emu({QUILLON_EMU_PATH, "--quiet", "--link", "3", "--ports-dir", portsDir().string()},
                         environment());
        ASSERT_TRUE(emu.waitOutput([&] { return emu.lines().size() >= 2; })) << emu.errorText();
        EXPECT_EQ(emu.lines()[1].rfind("linked COM3 -> /dev/pts/", 0), 0u) << emu.lines()[1];
        EXPECT_TRUE(fs::is_symlink(portsDir() / "COM3"));
        end(emu, how, false);
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(portsDir() / "COM3"))) << "COM link left behind";
    }
}

// ---------------------------------------------------------------------------
// Reopen by itself

std::array<std::uint8_t, 512> universeWith(std::initializer_list<std::pair<int, int>> values)
{
    std::array<std::uint8_t, 512> universe{};
    for (const auto& [channel, value] : values) {
        universe[static_cast<std::size_t>(channel - 1)] = static_cast<std::uint8_t>(value);
    }
    return universe;
}

TEST_F(ComesAndGoes, UnpluggedMidShowAndPluggedBackTheUniverseIsTheHostsNewest)
{
    startEmulator();
    emulator->setLoopback(false);
    startHost();
    call("init", "init -> false");
    call("enable", "enable -> true");
    for (const char* line : {"set 1 10", "set 2 5", "set 300 30"}) {
        host->send(line);
    }
    call("name", "name -> Quillon - USB DMX Interface");
    ASSERT_TRUE(eventually([&] { return emulator->universe() == universeWith({{1, 10}, {2, 5}, {300, 30}}); }));

    unplug();
    ASSERT_TRUE(eventually([&] { return count(log(), "DMXError=Lost HW at port 1: ") == 1; })) << log();
    // Values set while it is out: the newest of each counts, 0 included.
    for (const char* line : {"set 1 11", "set 1 12", "set 2 0", "set 512 99"}) {
        host->send(line);
    }
    call("name", "name -> Quillon - USB DMX Interface");
    plugBack();
    const auto wanted = universeWith({{1, 12}, {300, 30}, {512, 99}});
    ASSERT_TRUE(eventually([&] { return emulator->universe() == wanted; }))
        << "the interface should show the host's newest values\n"
        << log();
    EXPECT_TRUE(emulator->txEnabled() && emulator->rxEnabled()) << "the directions are switched on again";

    const std::string text = log();
    EXPECT_EQ(count(text, "DMXError=Lost HW at port 1: device hung up (Debuglevel 2)"), 1u) << text;
    EXPECT_EQ(count(text, "[HWInterface] retry: COM1 is /dev/pts/"), 1u) << text;
    EXPECT_EQ(count(text, "DMXDebug=Opened HW at port 1 (Debuglevel 2)"), 2u) << "Enable's and the reopen's\n" << text;
    EXPECT_EQ(count(text, "DMXError="), 1u) << "no line per try\n" << text;

    // The host goes on as before: the cache knows what the interface has.
    call("set 1 12", "set -> true 12");
    call("set 3 33", "set -> true 33");
    EXPECT_TRUE(eventually([&] { return emulator->universe()[2] == 33; }));

    // Pulled again in the same Enable: the port comes back again.
    unplug();
    ASSERT_TRUE(eventually([&] { return count(log(), "DMXError=Lost HW at port 1: ") == 2; })) << log();
    host->send("set 4 44");
    call("name", "name -> Quillon - USB DMX Interface");
    plugBack();
    ASSERT_TRUE(eventually([&] {
        const auto universe = emulator->universe();
        return universe[0] == 12 && universe[2] == 33 && universe[3] == 44;
    })) << "the second time the cable came back\n"
        << log();
    call("term", "term -> false");
    host->closeInput();
    EXPECT_EQ(host->waitExit(), 0) << host->errorText();
}

TEST_F(ComesAndGoes, AnInterfacePluggedInOnlyAfterEnable)
{
    fs::create_directories(portsDir());
    fs::create_symlink(root / "not-plugged-yet", portsDir() / "COM1");
    startHost();
    call("init", "init -> false");
    call("enable", "enable -> true");
    call("set 5 50", "set -> true 50");
    const std::string before = log();
    EXPECT_EQ(count(before, "DMXError=Unable to open HW at port 1: port was not opened (Debuglevel 2)"), 1u) << before;
    EXPECT_EQ(count(before, "[HWInterface] init: COM1 is " + (root / "not-plugged-yet").string() +
                                ": No such file or directory (Debuglevel 2)"),
              1u)
        << before;

    startEmulator();  // links COM1 to it
    ASSERT_TRUE(eventually([&] { return emulator->universe() == universeWith({{5, 50}}); })) << log();
    EXPECT_EQ(count(log(), "DMXDebug=Opened HW at port 1"), 1u);
    EXPECT_EQ(count(log(), "DMXError="), 1u) << "tries that fail say nothing";
}

TEST_F(ComesAndGoes, DisableWhileItIsOutStopsTheRetries)
{
    startEmulator();
    startHost();
    call("init", "init -> false");
    call("enable", "enable -> true");
    ASSERT_TRUE(emulator->waitForCommands(4, WaitLimit));
    unplug();
    ASSERT_TRUE(eventually([&] { return count(log(), "DMXError=Lost HW at port 1") == 1; })) << log();
    call("disable", "disable -> true");
    plugBack();
    const std::uint64_t commands = emulator->commandsReceived();
    // Well over two retry periods.
    host->send("wait 2500");
    call("name", "name -> Quillon - USB DMX Interface");
    EXPECT_EQ(emulator->commandsReceived(), commands) << "the port was opened again after Disable";
    EXPECT_EQ(count(log(), "retry: Port opened"), 0u) << log();
    // Enable starts over.
    call("enable", "enable -> true");
    EXPECT_TRUE(emulator->waitForCommands(commands + 4, WaitLimit));
}

// ---------------------------------------------------------------------------
// Say why

TEST_F(ComesAndGoes, APortThatCannotBeOpenedIsExplainedAndAnythingButATerminalIsRefused)
{
    const fs::path file = root / "a-file";
    std::ofstream(file) << "";
    fs::create_directories(root / "a-folder");
    struct Case {
        const char* name;
        fs::path target;
        std::string reason;
    };
    const Case cases[] = {
        {"missing device", root / "gone", "No such file or directory"},
        {"regular file", file, "not a serial device (a regular file)"},
        {"directory", root / "a-folder", "not a serial device (a directory)"},
        {"not a terminal", "/dev/null", "not a serial device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(portsDir());
        fs::remove(portsDir() / "COM1");
        fs::create_symlink(c.target, portsDir() / "COM1");
        fs::remove(logFile());
        startHost();
        call("init", "init -> false");
        call("enable", "enable -> true");
        call("set 1 200", "set -> true 200");
        host->closeInput();
        EXPECT_EQ(host->waitExit(), 0) << host->errorText();
        const std::string text = log();
        EXPECT_EQ(count(text, "DMXError=Unable to open HW at port 1: port was not opened (Debuglevel 2)"), 1u) << text;
        EXPECT_EQ(count(text, "[HWInterface] init: COM1 is " + c.target.string() + ": " + c.reason + " (Debuglevel 2)"),
                  1u)
            << text;
        EXPECT_EQ(count(text, "Opened HW"), 0u) << text;
    }
    EXPECT_EQ(fs::file_size(file), 0u) << "bytes written into a regular file";
}

// A device the user may not open. chmod 000 does not stop root, so as root
// the host runs as nobody against a pseudo-terminal that only root and the
// tty group may open.
TEST_F(ComesAndGoes, APermissionRefusalIsExplained)
{
    startEmulator();
    const std::string device = emulator->devicePath();
    std::vector<std::string> args;
    std::string program = QUILLON_HOST_PATH;
    if (::geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv")) {
            GTEST_SKIP() << "running as root without setpriv: no way to be refused";
        }
        program = "/usr/bin/setpriv";
        args = {"--reuid=65534", "--regid=65534", "--clear-groups", QUILLON_HOST_PATH};
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_symlink()) {  // the COM link leads to the device itself
                fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
            }
        }
        fs::permissions(root, fs::perms::all, fs::perm_options::add);
    } else {
        fs::permissions(device, fs::perms::none);
    }
    args.insert(args.end(), {"--plugin", plugin().string()});
    args.insert(args.begin(), program);
    host = std::make_unique<ChildProcess>(args, environment());
    call("init", "init -> false");
    call("enable", "enable -> true");
    host->closeInput();
    host->waitExit();
    const std::string text = log();
    EXPECT_EQ(count(text, "[HWInterface] init: COM1 is " + device + ": Permission denied (Debuglevel 2)"), 1u)
        << text << host->errorText();
}

}  // namespace
}  // namespace quillon::e2e
