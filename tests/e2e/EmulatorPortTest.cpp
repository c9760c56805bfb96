// The pty as a host sees it: closed and reopened, unplugged and plugged,
// paced; and the COM<N> links in a ports folder.
#include "Emulator.h"
#include "HostPort.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace quillon::emu::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// This process's threads, by the names of their /proc/self/task folders.
std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
        ids.insert(task.path().filename().string());
    }
    return ids;
}

// How often a thread of this process gave up the processor of its own
// accord (it blocked on something); -1 when it is gone.
long voluntarySwitches(const std::string& thread)
{
    std::ifstream status("/proc/self/task/" + thread + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

// A host that leaves the line settings alone still gets every byte as it is:
// no echo, no CR/LF translation, no flow-control or signal characters.
TEST(EmulatorPort, PtyIsRawWithoutTheHostSettingIt)
{
    Emulator emulator;
    const std::string path = emulator.start();
    HostPort host;
    host.open(path, false);
    host.write({0x64, 0x48, 0x0D, 0x0A, 0x48, 0x11, 0x13, 0x48, 0x03, 0x7F, 0x26});
    EXPECT_EQ(hex(host.read(14)), "e4 c8 fe 0d 0a c8 fe 11 13 c8 fe 03 7f a6");
    EXPECT_EQ(emulator.commandsReceived(), 5u) << "nothing echoed back as a command";
}

TEST(EmulatorPort, SurvivesTheHostClosingAndReopening)
{
    Emulator emulator;
    const std::string path = emulator.start();
    HostPort host;
    for (int round = 0; round < 5; ++round) {
        host.open(path);
        host.write({0x26});
        ASSERT_EQ(hex(host.read(1)), "a6") << "round " << round;
        host.close();
    }
    EXPECT_EQ(emulator.commandsReceived(), 5u);
}

// With no slave open a master read fails at once; the emulator must wait
// instead of spinning on it. Its thread then keeps blocking between its
// looks at the port (a few milliseconds apart); a spinning one never blocks,
// however busy the machine is. (Nothing else here touches the emulator
// while its blocks are counted, so none of them is a lock it waited for.)
TEST(EmulatorPort, IdlesWhileNoHostHasThePortOpen)
{
    const std::set<std::string> before = threadIds();
    Emulator emulator;
    const std::string path = emulator.start();
    std::vector<std::string> started;
    for (const std::string& id : threadIds()) {
        if (before.count(id) == 0) {
            started.push_back(id);
        }
    }
    ASSERT_EQ(started.size(), 1u) << "the emulator runs one thread";
    const std::string thread = started.front();
    {
        HostPort host(path);
        host.write({0x26});
        ASSERT_EQ(hex(host.read(1)), "a6");
    }
    ASSERT_TRUE(eventually([&] { return emulator.stats().hostCloses == 1; }, WaitLimit));
    const long blocked = voluntarySwitches(thread);
    ASSERT_GE(blocked, 0);
    EXPECT_TRUE(eventually([&] { return voluntarySwitches(thread) >= blocked + 50; }, WaitLimit))
        << "the emulator's thread blocked " << voluntarySwitches(thread) - blocked
        << " times while no host had the port open: it spins";

    HostPort again(path);
    again.write({0x26});
    EXPECT_EQ(hex(again.read(1)), "a6");
}

// Commands written just before the host closes still take effect, like on a
// real device; the answers that nobody read are not handed to the next host.
TEST(EmulatorPort, LastCommandsBeforeCloseTakeEffect)
{
    Emulator emulator;
    const std::string path = emulator.start();
    {
        HostPort host(path);
        host.write({0x48, 0x04, 0xC8, 0x24});
    }
    ASSERT_TRUE(emulator.waitForCommands(2, WaitLimit));
    EXPECT_EQ(emulator.universe()[4], 200);
    ASSERT_TRUE(eventually([&] { return emulator.stats().hostCloses == 1; }, WaitLimit));

    HostPort next(path);
    next.write({0x26});
    EXPECT_EQ(hex(next.read(1)), "a6") << "no answer left over for the next host";
}

TEST(EmulatorPort, UnplugFailsTheHostAndPlugBringsAFreshInterface)
{
    Emulator emulator;
    const std::string first = emulator.start();
    HostPort host(first);
    host.write({0x44, 0x64, 0x48, 0x04, 0xC8});
    ASSERT_EQ(hex(host.read(5)), "c4 e4 c8 fe 04");
    ASSERT_EQ(hex(host.read(1)), "c8");

    emulator.unplug();
    EXPECT_TRUE(host.waitHangUp());
    EXPECT_EQ(emulator.devicePath(), "");

    const std::string second = emulator.plug();
    EXPECT_FALSE(second.empty());
    EXPECT_EQ(emulator.devicePath(), second);
    // The old slave is still held by the host, so the pty cannot be the same one.
    EXPECT_NE(second, first);
    EXPECT_EQ(emulator.universe()[4], 0);
    EXPECT_FALSE(emulator.txEnabled());
    EXPECT_FALSE(emulator.rxEnabled());
    host.close();

    HostPort replugged(second);
    replugged.write({0x68, 0x26});
    EXPECT_EQ(hex(replugged.read(2)), "f4 a6");
    EXPECT_EQ(emulator.commandsReceived(), 5u) << "counters go on across a plug";
}

TEST(EmulatorPort, StopIsSafeTwiceAndStartGivesTheSamePath)
{
    Emulator emulator;
    const std::string path = emulator.start();
    EXPECT_EQ(emulator.start(), path);
    emulator.stop();
    emulator.stop();
    EXPECT_EQ(emulator.devicePath(), "");
}

// 2304 bytes are 0.2 s of wire time at 11520 bytes a second; the bound is
// loose on purpose, the precision is for the benchmark to measure.
TEST(EmulatorPacing, CommandsAreReadNoFasterThanTheWire)
{
    EmulatorOptions options;
    options.paced = true;
    Emulator emulator(options);
    HostPort host(emulator.start());
    Bytes commands;
    for (int i = 0; i < 768; ++i) {
        commands.insert(commands.end(), {0x48, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i / 256 + 1)});
    }
    const auto start = Clock::now();
    host.write(commands);
    const Bytes answers = host.read(768);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(answers.size(), 768u);
    EXPECT_GE(elapsed, 0.15);
}

TEST(EmulatorPacing, AnswersAreWrittenNoFasterThanTheWire)
{
    EmulatorOptions options;
    options.paced = true;
    Emulator emulator(options);
    HostPort host(emulator.start());
    const auto start = Clock::now();
    emulator.inject(Bytes(2304, 0xC8));
    const Bytes got = host.read(2304);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(got.size(), 2304u);
    EXPECT_GE(elapsed, 0.15);
}

TEST(EmulatorPacing, SwitchedAtRunTime)
{
    Emulator emulator;
    HostPort host(emulator.start());
    emulator.setPaced(true);
    EXPECT_TRUE(emulator.paced());
    host.write({0x26});
    EXPECT_EQ(hex(host.read(1)), "a6");
    emulator.setPaced(false);
    emulator.inject(Bytes(4096, 0xA6));
    EXPECT_EQ(host.read(4096).size(), 4096u);
}

class ComLinkTest : public ::testing::Test {
protected:
    quillon::test::TempFolder temp{"emu-ports"};
    const fs::path root = temp.path();
};

TEST_F(ComLinkTest, LinksReplacesAndRemovesOnlyItsOwn)
{
    const fs::path dir = root / "nested" / "ports";
    const fs::path link = linkComPort(dir, 3, "/dev/pts/90");
    EXPECT_EQ(link, dir / "COM3");
    EXPECT_EQ(fs::read_symlink(link), "/dev/pts/90");

    linkComPort(dir, 3, "/dev/pts/91");
    EXPECT_EQ(fs::read_symlink(link), "/dev/pts/91");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left behind";

    EXPECT_FALSE(unlinkComPort(dir, 3, "/dev/pts/90")) << "someone else's link stays";
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(unlinkComPort(dir, 3, "/dev/pts/91"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(unlinkComPort(dir, 3, "/dev/pts/91"));
}

TEST_F(ComLinkTest, LinkedPortReachesTheEmulator)
{
    Emulator emulator;
    const fs::path link = linkComPort(root, 1, emulator.start());
    HostPort host(link.string());
    host.write({0x26});
    EXPECT_EQ(hex(host.read(1)), "a6");
}

TEST_F(ComLinkTest, RejectsBadNumbers)
{
    EXPECT_THROW(linkComPort(root, 0, "/dev/null"), std::invalid_argument);
    EXPECT_THROW(linkComPort(root, 256, "/dev/null"), std::invalid_argument);
    EXPECT_THROW(linkComPort(root, -1, "/dev/null"), std::invalid_argument);
}

TEST_F(ComLinkTest, DefaultFolderFollowsXdgConfigHome)
{
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    const std::string savedXdg = oldXdg ? oldXdg : "";
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";

    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    EXPECT_EQ(defaultPortsDir(), root / "quillon" / "ports");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(defaultPortsDir(), fs::path("/home/someone/.config/quillon/ports"));

    if (oldXdg) {
        ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    }
    if (oldHome) {
        ::setenv("HOME", savedHome.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

}  // namespace
}  // namespace quillon::emu::test
