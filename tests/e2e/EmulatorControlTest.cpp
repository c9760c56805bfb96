// The control lines, in process through Controller and end to end through
// the quillon-emu executable: its first lines, its trace, its stdin control
// and its clean exit.
#include "Emulator.h"
#include "HostPort.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>

namespace quillon::emu::test {
namespace {

namespace fs = std::filesystem;

// Checks the emulator's text commands at two levels. A table of lines and expected replies runs
// through Controller::execute, with a fresh Emulator for each row, and a second test reads the
// effect of such commands as bytes on a HostPort. The later tests start the program as a child and
// watch two channels at once: text lines on its output, and raw bytes on the device reached
// through the COM link. Output lines come strictly in order, so a test has to consume the device,
// link and trace lines before it can see a reply.
struct ControlCase {
    const char* line;
    std::vector<std::string> replies;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of ControlCase. Without it a failing row would show as raw bytes.
std::ostream& operator<<(std::ostream& out, const ControlCase& c) { return out << '"' << c.line << '"'; }

// Replies are compared whole. Accepted numbers come back normalised (0x21 as 21), while the
// version text keeps its inner double space. A usage error repeats the offending line, and blank
// lines and comments give no reply at all, not an empty one. The stats row expects zeros, which
// holds because no row shares an emulator with another.
const ControlCase ControlCases[] = {
    {"dmxin 5 10", {"ok dmxin 5 10"}},
    {"  dmxin   512 255\r", {"ok dmxin 512 255"}},
    {"dmxin 0 1", {"error: usage dmxin CHANNEL(1-512) VALUE(0-255): dmxin 0 1"}},
    {"dmxin 513 1", {"error: usage dmxin CHANNEL(1-512) VALUE(0-255): dmxin 513 1"}},
    {"dmxin 1 256", {"error: usage dmxin CHANNEL(1-512) VALUE(0-255): dmxin 1 256"}},
    {"dmxin 1", {"error: usage dmxin CHANNEL(1-512) VALUE(0-255): dmxin 1"}},
    {"dmxin 1 2x", {"error: usage dmxin CHANNEL(1-512) VALUE(0-255): dmxin 1 2x"}},
    {"loopback off", {"ok loopback off"}},
    {"loopback maybe", {"error: usage loopback on|off: loopback maybe"}},
    {"pace on", {"ok pace on"}},
    {"inject fe 04 c8", {"ok inject 3"}},
    {"inject fe04C8 0x00", {"ok inject 4"}},
    {"inject", {"error: usage inject HEX... (pairs of hex digits): inject"}},
    {"inject f", {"error: usage inject HEX... (pairs of hex digits): inject f"}},
    {"inject zz", {"error: usage inject HEX... (pairs of hex digits): inject zz"}},
    {"error framing", {"ok error framing"}},
    {"error overflow", {"ok error overflow"}},
    {"error parity", {"error: usage error framing|overflow: error parity"}},
    {"version 0x21 V1  two", {"ok version 21 V1  two"}},
    {"version f0", {"ok version f0"}},
    {"version 100 x", {"error: usage version BYTE(hex) TEXT: version 100 x"}},
    {"framerate 30", {"ok framerate 30"}},
    {"framerate 256", {"error: usage framerate VALUE(0-255): framerate 256"}},
    {"startcode 204", {"ok startcode 204"}},
    {"stats", {"stats commands 0 sets 0 in 0 out 0 dropped 0 closes 0 tx off rx off"}},
    {"quit", {"ok quit"}},
    {"bogus 1", {"error: unknown command: bogus 1"}},
    {"", {}},
    {"   ", {}},
    {"# a comment", {}},
};

class ControlLineTest : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlLineTest, Replies)
{
    Emulator emulator;
    emulator.start();
    Controller controller(emulator);
    EXPECT_EQ(controller.execute(GetParam().line), GetParam().replies);
}

INSTANTIATE_TEST_SUITE_P(Emulator, ControlLineTest, ::testing::ValuesIn(ControlCases));

TEST(ControlLines, ActOnTheEmulator)
{
    Emulator emulator;
    HostPort host(emulator.start());
    Controller controller(emulator);
    controller.execute("framerate 30");
    controller.execute("startcode 204");
    controller.execute("version 21 V1");
    controller.execute("loopback off");
    controller.execute("dmxin 300 7");
    // Injected bytes and the error byte are queued before the host writes anything, so fc and fa
    // must lead the answers below.
    controller.execute("inject fc");
    controller.execute("error overflow");
    host.write({0x64, 0x48, 0x00, 0x05, 0x68, 0x6A, 0x6C, 0x24});
    // After fc fa, each answer starts with the command byte plus 0x80: 64 gives e4, 48 gives c8.
    // No fe 00 05 follows c8 because loopback is off. Channel 300 is sent as 299 = 256 + 43, hence
    // e9 2b with the odd code carrying the 256. 1e is 30, cc is 204, and the version ends with a
    // zero byte.
    EXPECT_EQ(hex(host.read(15)), "fc fa e4 c8 e9 2b ea 1e ec cc a4 21 56 31 00");
    EXPECT_FALSE(emulator.loopback());
    EXPECT_EQ(emulator.dmxInUniverse()[299], 7);

    const auto universe = controller.execute("universe");
    ASSERT_EQ(universe.size(), 1u);
    std::istringstream words(universe[0]);
    std::string head;
    words >> head;
    EXPECT_EQ(head, "universe");
    std::vector<int> values;
    for (int v; words >> v;) {
        values.push_back(v);
    }
    ASSERT_EQ(values.size(), 512u);
    // The host's 48 00 05 set channel 1, counted from 0 on the wire. The DMX-In value given for
    // channel 300 is kept in a separate universe.
    EXPECT_EQ(values[0], 5);

    controller.execute("pace on");
    EXPECT_TRUE(emulator.paced());
    EXPECT_FALSE(controller.quitRequested());
    // Here quit only raises a flag; ending is left to whoever runs the controller.
    controller.execute("quit");
    EXPECT_TRUE(controller.quitRequested());
}

// ---- the executable ---------------------------------------------------------

// quillon-emu as a child process: control lines on its standard input, its
// output read line by line.
class EmuProcess {
public:
    explicit EmuProcess(std::vector<std::string> args)
        : process_(withProgram(std::move(args)), quillon::test::currentEnvironment(), options())
    {}

    void send(const std::string& line) { process_.send(line); }
    void closeInput() { process_.closeInput(); }
    // The next line of its output; "<timeout>" or "<eof>" when none comes.
    std::string readLine()
    {
        // An empty result has two causes, so outputEnded() is asked afterwards to tell a finished
        // child from a silent one.
        const std::optional<std::string> line = process_.nextLine();
        if (line) {
            return *line;
        }
        return process_.outputEnded() ? "<eof>" : "<timeout>";
    }
    void signal(int number) { ::kill(process_.pid(), number); }
    // The exit status, or -1 if it has not ended within the limit.
    int waitExit() { return process_.waitExit(); }

private:
    // Static, like options(), because both run in the initializer list before process_ exists.
    static std::vector<std::string> withProgram(std::vector<std::string> args)
    {
        args.insert(args.begin(), QUILLON_EMU_PATH);
        return args;
    }
    static quillon::test::ChildOptions options()
    {
        quillon::test::ChildOptions options;
        options.waitLimit = WaitLimit;
        return options;
    }

    quillon::test::ChildProcess process_;
};

class EmuProcessTest : public ::testing::Test {
protected:
    // Reads "device P" and "linked COM<n> -> P"; returns P.
    static std::string expectDevice(EmuProcess& emu, int n)
    {
        const std::string device = emu.readLine();
        // A value-returning function cannot use ASSERT, so a wrong line is recorded and the
        // reading goes on. A line without a space is then taken whole as the path, since npos + 1
        // wraps to 0.
        EXPECT_EQ(device.rfind("device /dev/", 0), 0u) << device;
        const std::string path = device.substr(device.find(' ') + 1);
        EXPECT_EQ(emu.readLine(), "linked COM" + std::to_string(n) + " -> " + path);
        return path;
    }

    // Must be declared before ports, which is initialised from it.
    quillon::test::TempFolder temp{"emu-proc"};
    const fs::path ports = temp.path();
};

TEST_F(EmuProcessTest, TracesAndTakesControlLines)
{
    EmuProcess emu({"--link", "4", "--ports-dir", ports.string()});
    const std::string first = expectDevice(emu, 4);
    const fs::path link = ports / "COM4";
    ASSERT_EQ(fs::read_symlink(link), first);

    HostPort host(link.string());
    host.write({0x64, 0x48, 0x04, 0xC8});
    EXPECT_EQ(hex(host.read(5)), "e4 c8 fe 04 c8");
    EXPECT_EQ(emu.readLine(), "cmd 64 rx on");
    // Wire channel 04 is channel 5 in the trace, and c8 is 200.
    EXPECT_EQ(emu.readLine(), "cmd 48 04 c8 set 5 200");

    emu.send("dmxin 6 9");
    EXPECT_EQ(emu.readLine(), "ok dmxin 6 9");
    // The change is pushed unasked, as fe, channel 6 less one, value, after the earlier 64 turned
    // rx on.
    EXPECT_EQ(hex(host.read(3)), "fe 05 09");

    emu.send("universe");
    const std::string universe = emu.readLine();
    // Only channel 5 is set: the DMX-In value for channel 6 does not show here. A space precedes
    // each value, so 512 spaces mean 512 values.
    EXPECT_EQ(universe.rfind("universe 0 0 0 0 200 0 ", 0), 0u) << universe;
    EXPECT_EQ(std::count(universe.begin(), universe.end(), ' '), 512);

    emu.send("stats");
    // Four bytes came in (64 and 48 04 c8). Eight went out: the five answer bytes and the three of
    // the DMX-In change.
    EXPECT_EQ(emu.readLine(), "stats commands 2 sets 1 in 4 out 8 dropped 0 closes 0 tx off rx on");

    emu.send("error framing");
    EXPECT_EQ(emu.readLine(), "ok error framing");
    emu.send("inject a4 21 56 31 00");
    EXPECT_EQ(emu.readLine(), "ok inject 5");
    EXPECT_EQ(hex(host.read(6)), "fc a4 21 56 31 00");

    emu.send("bogus");
    EXPECT_EQ(emu.readLine(), "error: unknown command: bogus");

    emu.send("unplug");
    EXPECT_EQ(emu.readLine(), "ok unplug");
    EXPECT_TRUE(host.waitHangUp());
    // symlink_status does not follow the link. Plain exists() would also be false for a link left
    // dangling, and so would miss it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "an unplugged device leaves no COM port";

    emu.send("plug");
    const std::string second = expectDevice(emu, 4);
    // host still holds the old slave open, so the new pty cannot get the same name.
    EXPECT_NE(second, first);
    HostPort replugged(link.string());
    replugged.write({0x26});
    EXPECT_EQ(hex(replugged.read(1)), "a6");
    EXPECT_EQ(emu.readLine(), "cmd 26 nop");

    emu.closeInput();
    // Wait for the exit before looking for the link, which may still be there while the program
    // shuts down.
    EXPECT_EQ(emu.waitExit(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the COM link goes with the emulator";
}

TEST_F(EmuProcessTest, QuietAndOptionsThenEndsOnSigterm)
{
    EmuProcess emu({"--link", "9", "--ports-dir", ports.string(), "--quiet", "--no-loopback", "--version-byte", "0x21",
                    "--version-text", "V1", "--paced"});
    // The device and link lines are still printed under --quiet.
    expectDevice(emu, 9);
    HostPort host((ports / "COM9").string());
    host.write({0x64, 0x48, 0x04, 0xC8, 0x24});
    EXPECT_EQ(hex(host.read(7)), "e4 c8 a4 21 56 31 00");
    emu.send("stats");
    // With loopback off there is no fe 04 c8, so seven bytes go out, not ten. A trace line would
    // have been read here ahead of the reply.
    EXPECT_EQ(emu.readLine(), "stats commands 3 sets 1 in 5 out 7 dropped 0 closes 0 tx off rx on") << "no trace lines";

    emu.signal(SIGTERM);
    // Status 0 shows that the signal led to an orderly exit, with standard input still open.
    EXPECT_EQ(emu.waitExit(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(ports / "COM9")));
}

TEST_F(EmuProcessTest, QuitEndsAndBadOptionsAreRefused)
{
    {
        EmuProcess emu({"--link", "2", "--ports-dir", ports.string()});
        expectDevice(emu, 2);
        emu.send("quit");
        EXPECT_EQ(emu.readLine(), "ok quit");
        EXPECT_EQ(emu.waitExit(), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(ports / "COM2")));
    }
    // Port 0, a port that is no number, a hex value above one byte and an unknown option must each
    // end with status 2 and print nothing on standard output.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--link", "0"}, std::vector<std::string>{"--link", "x"},
          std::vector<std::string>{"--version-byte", "1ff"}, std::vector<std::string>{"--frobnicate"}}) {
        EmuProcess emu(bad);
        EXPECT_EQ(emu.readLine(), "<eof>") << bad[0];
        EXPECT_EQ(emu.waitExit(), 2) << bad[0];
    }
}

}  // namespace
}  // namespace quillon::emu::test
