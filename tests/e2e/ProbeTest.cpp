// quillon-host --probe against real pseudo-terminals: the emulator linked as
// a COM port, a terminal nobody answers on, an interface no COM number
// reaches yet (the link the probe proposes is then made and probed again),
// and, run as an unprivileged user, a device it may not open and one another
// program holds.
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include "Emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::e2e {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;

// Generous: the probe stops waiting as soon as an answer is complete, so
// only the silent devices take this long.
const std::string Wait = "3000";

// A pseudo-terminal with nobody answering: what the probe writes stays on
// the master side for the test to read.
class SilentTerminal {
public:
    SilentTerminal()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            path_ = ::ptsname(master_);
        }
    }
    ~SilentTerminal()
    {
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    SilentTerminal(const SilentTerminal&) = delete;
    SilentTerminal& operator=(const SilentTerminal&) = delete;

    const std::string& path() const { return path_; }

    // Whatever reached the master side so far.
    std::string received() const
    {
        std::string bytes;
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 200) > 0) {
            char buffer[64];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

private:
    int master_ = -1;
    std::string path_;
};

class Probe : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = folder.path();
        // Readable by the unprivileged user of the permission cases.
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(portsDir());
        fs::permissions(portsDir(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

        emu::EmulatorOptions options;
        options.trace = [this](const std::string& line) {
            const std::lock_guard lock(traceMutex);
            traceLines.push_back(line);
        };
        emulator = std::make_unique<emu::Emulator>(options);
        device = emulator->start();
        ASSERT_FALSE(silent.path().empty());
    }

    void TearDown() override
    {
        host.reset();
        emulator.reset();
        if (HasFailure()) {
            folder.keepForALook();
        }
    }

    fs::path portsDir() const { return root / "ports"; }

    std::vector<std::string> trace()
    {
        const std::lock_guard lock(traceMutex);
        return traceLines;
    }

    // Runs the probe to its end; its lines about the test's own devices and
    // its closing lines ("probe -> ..." and the link), in order.
    std::vector<std::string> probe(std::vector<std::string> args, std::vector<std::string> prefix = {})
    {
        std::vector<std::string> command = {QUILLON_HOST_PATH, "--probe", "--probe-wait", Wait};
        command.insert(command.end(), args.begin(), args.end());
        command.insert(command.begin(), prefix.begin(), prefix.end());
        const std::map<std::string, std::string> env = {
            {"HOME", root.string()},
            {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"QUILLON_PORTS_DIR", portsDir().string()},
        };
        host = std::make_unique<ChildProcess>(command, env);
        host->closeInput();
        EXPECT_EQ(host->waitExit(), 0) << host->errorText();
        EXPECT_EQ(host->errorText(), "");
        std::vector<std::string> ours;
        for (const std::string& line : host->lines()) {
            const bool mine = line.find(device) != std::string::npos || line.find(silent.path()) != std::string::npos ||
                              line.find(portsDir().string()) != std::string::npos;
            if (mine || line.rfind("probe -> ", 0) == 0 || line.rfind("mkdir -p ", 0) == 0) {
                ours.push_back(line);
            }
        }
        return ours;
    }

    test::TempFolder folder{"probe"};
    fs::path root;
    std::unique_ptr<emu::Emulator> emulator;
    std::string device;
    SilentTerminal silent;
    std::unique_ptr<ChildProcess> host;
    std::mutex traceMutex;
    std::vector<std::string> traceLines;
};

const std::string Found = "interface, version 1.2 - Quillon Emulator";
const std::string NoAnswer = "no answer to the version query within " + Wait + " ms (not this interface, or it is off)";

TEST_F(Probe, FindsTheInterfaceAmongTheComPortsAndSendsOnlyTheVersionQuery)
{
    emu::linkComPort(portsDir(), 2, silent.path());
    emu::linkComPort(portsDir(), 3, device);
    const std::vector<std::string> lines = probe({});
    ASSERT_EQ(lines.size(), 3u) << host->outputText();
    EXPECT_EQ(lines[0], "probe " + silent.path() + ", COM2: " + NoAnswer);
    EXPECT_EQ(lines[1], "probe " + device + ", COM3: " + Found);
    EXPECT_EQ(lines[2].rfind("probe -> the interface is COM3; nothing to link.", 0), 0u) << lines[2];

    // One query each, nothing else: the interface's state is untouched.
    EXPECT_EQ(trace(), std::vector<std::string>{"cmd 24 version"});
    EXPECT_EQ(silent.received(), std::string("\x24"));
    EXPECT_FALSE(emulator->txEnabled());
    EXPECT_FALSE(emulator->rxEnabled());
}

TEST_F(Probe, TheInterfaceAnswersThroughADmxInStream)
{
    // DMX-In is running on the interface (a host left it on): value messages
    // keep coming, some with 0xA4 as their value, before the version answer.
    emulator->inject({0xFE, 0x00, 0xA4, 0xFF, 0xA4, 0xA4, 0xEA, 0xA4});
    emu::linkComPort(portsDir(), 1, device);
    const std::vector<std::string> lines = probe({});
    ASSERT_GE(lines.size(), 1u) << host->outputText();
    EXPECT_EQ(lines[0], "probe " + device + ", COM1: " + Found);
}

TEST_F(Probe, ProposesTheLinkThatMakesAnUnlinkedInterfaceAComPort)
{
    // A dangling entry takes its number: the proposed link must not reuse it.
    fs::create_symlink("/dev/quillon-unplugged", portsDir() / "COM1");
    const std::vector<std::string> lines = probe({device});
    ASSERT_EQ(lines.size(), 4u) << host->outputText();
    EXPECT_EQ(lines[0], "probe " + (portsDir() / "COM1").string() +
                            " -> /dev/quillon-unplugged, COM1: the entry leads to no device (unplugged?)");
    EXPECT_EQ(lines[1], "probe " + device + ", no COM number: " + Found);
    const std::string& link = lines[3];
    const std::string expectedStart =
        "mkdir -p " + portsDir().string() + " && ln -s " + device + " " + (portsDir() / "COM").string();
    ASSERT_EQ(link.rfind(expectedStart, 0), 0u) << link;
    const std::string number = link.substr(expectedStart.size());
    EXPECT_NE(number, "1");
    EXPECT_EQ(lines[2].rfind("probe -> to make it COM" + number + " ", 0), 0u) << lines[2];

    // The proposed line, run as the user would, makes it that COM port.
    ASSERT_EQ(std::system(link.c_str()), 0) << link;
    const std::vector<std::string> again = probe({});
    ASSERT_GE(again.size(), 2u) << host->outputText();
    EXPECT_EQ(again[1], "probe " + device + ", COM" + number + ": " + Found);
    EXPECT_EQ(again.back().rfind("probe -> the interface is COM" + number + "; nothing to link.", 0), 0u)
        << again.back();
}

TEST_F(Probe, SaysWhyADeviceCannotBeAskedAndWhatHelps)
{
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs root to run the probe as an unprivileged user";
    }
    // As nobody, the terminal (root's, mode 0620) cannot be opened; the
    // emulator's device is open to all but held exclusively by this test,
    // as the plugin holds the port while it runs.
    ::chmod(device.c_str(), 0666);
    const int held = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::ioctl(held, TIOCEXCL), 0);
    emu::linkComPort(portsDir(), 1, silent.path());
    emu::linkComPort(portsDir(), 2, device);
    struct stat info {};
    ASSERT_EQ(::stat(silent.path().c_str(), &info), 0);
    const std::vector<std::string> lines =
        probe({}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ::close(held);
    ASSERT_EQ(lines.size(), 3u) << host->outputText();
    EXPECT_EQ(
        lines[0].rfind("probe " + silent.path() + ", COM1: permission denied: the device belongs to the group ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("sudo usermod -aG "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "probe " + device +
                            ", COM2: busy: another program has it open (a host with the plugin enabled?); close that "
                            "and try again");
    EXPECT_EQ(lines[2].rfind("probe -> no interface answered.", 0), 0u) << lines[2];
    EXPECT_TRUE(trace().empty());
}

}  // namespace
}  // namespace quillon::e2e
