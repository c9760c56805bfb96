// quillon-host --probe against real pseudo-terminals: the emulator linked as
// a COM port, a terminal nobody answers on, an interface no COM number
// reaches yet (the link the probe proposes is then made and probed again),
// and, run as an unprivileged user, a device it may not open and one another
// program holds. Then what the probe leaves behind: each device's line
// settings as it found them, devices that another program holds (an
// exclusive open, the advisory lock, a lock file) untouched, its own lock on
// the device it asks, and a probe stopped by a signal still restoring it.
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"

#include "Emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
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

    // The far end speaks after all.
    void answer(const std::string& bytes) const
    {
        EXPECT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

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

// A device's line settings, every field named, so that a difference shows
// which one changed.
std::string settingsText(const termios& tio)
{
    std::ostringstream text;
    text << std::hex << "iflag " << tio.c_iflag << ", oflag " << tio.c_oflag << ", cflag " << tio.c_cflag << ", lflag "
         << tio.c_lflag << std::dec << ", speed " << ::cfgetispeed(&tio) << "/" << ::cfgetospeed(&tio) << ", cc";
    for (const cc_t c : tio.c_cc) {
        text << ' ' << static_cast<int>(c);
    }
    return text.str();
}

std::string settingsOf(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    const bool read = fd >= 0 && ::tcgetattr(fd, &tio) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return read ? settingsText(tio) : "cannot read the settings of " + path + ": " + std::strerror(errno);
}

// Gives a device a terminal's settings at 9600 baud, nothing the probe would
// choose (HUPCL among them, which the probe must keep); returns them as the
// device kept them.
std::string giveTerminalSettings(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (fd < 0 || ::tcgetattr(fd, &tio) != 0) {
        ADD_FAILURE() << "cannot read the settings of " << path << ": " << std::strerror(errno);
        return {};
    }
    tio.c_iflag |= ICRNL | IXON;
    tio.c_oflag |= OPOST | ONLCR;
    tio.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
    tio.c_cflag |= CSTOPB | HUPCL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    EXPECT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0) << std::strerror(errno);
    ::close(fd);
    const std::string kept = settingsOf(path);
    // Not vacuous: the device really holds settings the probe would change.
    EXPECT_EQ(kept, settingsText(tio)) << "the terminal did not keep the settings given";
    return kept;
}

// Another program's hold on a device, taken through a descriptor of this
// test's own: the probe runs as a process of its own, so to it this is
// another program.
class Hold {
public:
    Hold(const std::string& path, bool exclusive, bool advisoryLock)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
        if (exclusive) {
            EXPECT_EQ(::ioctl(fd_, TIOCEXCL), 0) << std::strerror(errno);
        }
        if (advisoryLock) {
            EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
        }
    }
    ~Hold()
    {
        if (fd_ >= 0) {
            ::ioctl(fd_, TIOCNXCL);
            ::close(fd_);
        }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    int fd_ = -1;
};

// The number of a process that has ended: what a stale lock file names.
pid_t endedProcess()
{
    ChildProcess ended({"true"}, test::currentEnvironment());
    ended.closeInput();
    EXPECT_EQ(ended.waitExit(), 0);
    const pid_t pid = ended.pid();
    EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " still there";
    return pid;
}

enum class LockForm {
    Ascii,          // ten characters, padded with spaces, and a line end
    AsciiThenName,  // the number, then the program and the machine, a line each
    Binary,         // a 4-byte int in the machine's order
    NoNumber,
};

void writeLockFile(const fs::path& file, pid_t pid, LockForm form)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    char ascii[32];
    switch (form) {
    case LockForm::Ascii:
        std::snprintf(ascii, sizeof ascii, "%10d\n", static_cast<int>(pid));
        out << ascii;
        break;
    case LockForm::AsciiThenName: out << pid << "\nminicom\nstage-pc\n"; break;
    case LockForm::Binary: {
        const auto number = static_cast<std::int32_t>(pid);
        out.write(reinterpret_cast<const char*>(&number), sizeof number);
        break;
    }
    case LockForm::NoNumber: out << "locked\n"; break;
    }
    ASSERT_TRUE(out.good()) << file;
}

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
        for (const fs::path& lockDir : lockDirs()) {
            fs::create_directories(lockDir);
        }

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
    // The probe looks for lock files here instead of the system's folders.
    std::vector<fs::path> lockDirs() const { return {root / "lock", root / "run-lock"}; }

    std::vector<std::string> trace()
    {
        const std::lock_guard lock(traceMutex);
        return traceLines;
    }

    // Starts the probe; `host` runs it.
    void startProbe(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
                    const std::string& wait = Wait)
    {
        std::vector<std::string> command = {QUILLON_HOST_PATH, "--probe", "--probe-wait", wait};
        for (const fs::path& lockDir : lockDirs()) {
            command.insert(command.end(), {"--probe-lock-dir", lockDir.string()});
        }
        command.insert(command.end(), args.begin(), args.end());
        command.insert(command.begin(), prefix.begin(), prefix.end());
        const std::map<std::string, std::string> env = {
            {"HOME", root.string()},
            {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"QUILLON_PORTS_DIR", portsDir().string()},
        };
        host = std::make_unique<ChildProcess>(command, env);
        host->closeInput();
    }

    // Runs the probe to its end; its lines about the test's own devices and
    // its closing lines ("probe -> ..." and the link), in order.
    std::vector<std::string> probe(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
    {
        startProbe(args, prefix);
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
                            ", COM2: in use by another program (it has the device open exclusively: a host with the "
                            "plugin enabled?), not probed");
    EXPECT_EQ(lines[2].rfind("probe -> no interface answered.", 0), 0u) << lines[2];
    EXPECT_TRUE(trace().empty());
}

TEST_F(Probe, LeavesEachDeviceWithTheLineSettingsItFound)
{
    const struct {
        const char* name;
        std::string path;
        std::string answer;
    } cases[] = {
        {"a terminal nobody answers on (the probe waits its time)", silent.path(), NoAnswer},
        {"the interface (it answers at once)", device, Found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = giveTerminalSettings(c.path);
        const std::vector<std::string> lines = probe({c.path});
        ASSERT_GE(lines.size(), 1u) << host->outputText();
        EXPECT_EQ(lines[0], "probe " + c.path + ", no COM number: " + c.answer);
        EXPECT_EQ(settingsOf(c.path), before);
    }
}

TEST_F(Probe, LeavesADeviceAnotherProgramHoldsUntouched)
{
    // Root opens a device held exclusively all the same: the advisory lock
    // is what tells it the device is taken.
    const std::string exclusively =
        "in use by another program (it has the device open exclusively: a host with the plugin enabled?), not probed";
    const std::string byLock = "in use by another program (it holds the advisory lock on the device), not probed";
    const struct {
        const char* name;
        bool exclusive;
        bool advisoryLock;
        std::string why;
    } cases[] = {
        {"the advisory lock", false, true, byLock},
        {"an exclusive open and the advisory lock", true, true, ::geteuid() == 0 ? byLock : exclusively},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = giveTerminalSettings(silent.path());
        {
            const Hold hold(silent.path(), c.exclusive, c.advisoryLock);
            const std::vector<std::string> lines = probe({silent.path()});
            ASSERT_GE(lines.size(), 1u) << host->outputText();
            EXPECT_EQ(lines[0], "probe " + silent.path() + ", no COM number: " + c.why);
        }
        EXPECT_EQ(silent.received(), "") << "written to a device in use";
        EXPECT_EQ(settingsOf(silent.path()), before);
    }
}

TEST_F(Probe, GoesByTheLockFilesOfProcessesStillRunning)
{
    const pid_t running = ::getpid();
    const pid_t ended = endedProcess();
    const std::string name = fs::path(device).filename().string();
    const fs::path link = root / "the-interface";
    fs::create_symlink(device, link);
    enum class Expect { Probed, HeldByProcess, HeldWithoutNumber };
    const struct {
        const char* name;
        std::size_t folder;  // in lockDirs()
        std::string file;
        pid_t pid;
        LockForm form;
        std::string named;  // how the probe is told the device
        Expect expect;
    } cases[] = {
        {"ASCII, a process still running", 0, "LCK.." + name, running, LockForm::Ascii, device, Expect::HeldByProcess},
        {"ASCII with the program's name after it", 0, "LCK.." + name, running, LockForm::AsciiThenName, device,
         Expect::HeldByProcess},
        {"binary, in the second folder", 1, "LCK.." + name, running, LockForm::Binary, device, Expect::HeldByProcess},
        {"the device named through a link: the lock has the real name", 1, "LCK.." + name, running, LockForm::Ascii,
         link.string(), Expect::HeldByProcess},
        {"named by its path under /dev, '_' for '/'", 0, "LCK..pts_" + name, running, LockForm::Ascii, device,
         Expect::HeldByProcess},
        {"no process number in it", 0, "LCK.." + name, running, LockForm::NoNumber, device, Expect::HeldWithoutNumber},
        {"ASCII, a process that has ended", 0, "LCK.." + name, ended, LockForm::Ascii, device, Expect::Probed},
        {"binary, a process that has ended", 1, "LCK.." + name, ended, LockForm::Binary, device, Expect::Probed},
        {"another device's lock", 0, "LCK..ttyQuillonElsewhere", running, LockForm::Ascii, device, Expect::Probed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& lockDir : lockDirs()) {
            fs::remove_all(lockDir);
            fs::create_directories(lockDir);
        }
        const fs::path file = lockDirs()[c.folder] / c.file;
        writeLockFile(file, c.pid, c.form);
        const std::size_t heard = trace().size();
        const std::vector<std::string> lines = probe({c.named});
        ASSERT_GE(lines.size(), 1u) << host->outputText();
        const std::string start = "probe " + device + ", no COM number: ";
        switch (c.expect) {
        case Expect::Probed: EXPECT_EQ(lines[0], start + Found); break;
        case Expect::HeldByProcess: {
            const std::string why = start + "in use by another program (process " + std::to_string(running);
            const std::string end = " holds the lock file " + file.string() + "), not probed";
            EXPECT_EQ(lines[0].rfind(why, 0), 0u) << lines[0];
            EXPECT_TRUE(lines[0].size() > end.size() &&
                        lines[0].compare(lines[0].size() - end.size(), end.size(), end) == 0)
                << lines[0];
            EXPECT_EQ(trace().size(), heard) << "written to a device in use";
            break;
        }
        case Expect::HeldWithoutNumber:
            EXPECT_EQ(lines[0], start + "in use by another program (the lock file " + file.string() +
                                    " names no process; remove it if nothing uses the device), not probed");
            EXPECT_EQ(trace().size(), heard) << "written to a device in use";
            break;
        }
    }
}

TEST_F(Probe, HoldsTheDeviceItAsksAndRestoresItWhenASignalEndsTheProbe)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(signal));
        const std::string before = giveTerminalSettings(silent.path());
        startProbe({silent.path()}, {}, "60000");
        // The query on the line: the probe has the device and waits for an answer.
        std::string heard;
        ASSERT_TRUE(test::eventually([&] {
            heard += silent.received();
            return !heard.empty();
        })) << host->outputText();
        EXPECT_EQ(heard, std::string("\x24"));
        {
            const int other = ::open(silent.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(other, 0) << std::strerror(errno);
            EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "another program could take the device meanwhile";
            ::close(other);
        }

        ASSERT_EQ(::kill(host->pid(), signal), 0);
        // Well before the probe's own wait ends.
        EXPECT_EQ(host->waitExit(), 128 + signal) << host->outputText();
        EXPECT_EQ(settingsOf(silent.path()), before);
        EXPECT_EQ(silent.received(), "");
    }
}

// Started with SIGINT and SIGHUP ignored (nohup, a background job), the probe
// leaves them ignored: one that comes while a device is asked does not cut
// its answer short.
TEST_F(Probe, SignalsTheCallerIgnoresDoNotCutAnAnswerShort)
{
    {
        const test::HangupAndInterruptIgnored ignored;
        startProbe({silent.path()}, {}, "60000");
    }

    std::string heard;
    ASSERT_TRUE(test::eventually([&] {
        heard += silent.received();
        return !heard.empty();
    })) << host->outputText();
    ASSERT_EQ(::kill(host->pid(), SIGINT), 0);
    ASSERT_EQ(::kill(host->pid(), SIGHUP), 0);
    silent.answer(std::string("\xA4\x12Quillon Emulator") + '\0');
    EXPECT_EQ(host->waitExit(), 0) << host->outputText() << host->errorText();
    EXPECT_TRUE(host->outputText().find("probe " + silent.path() + ", no COM number: " + Found) != std::string::npos)
        << host->outputText();
}

}  // namespace
}  // namespace quillon::e2e
