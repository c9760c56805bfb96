// The plugin end to end: the built Quillon.so, loaded by quillon-host through
// its entry points, talking to the interface emulator over a real
// pseudo-terminal. Each test gets a folder of its own with a copy of the
// plugin file (so its Quillon.log is its own), the settings, the registry and
// the ports folder, and never touches the user's.
#include "e2e/EndToEndScenarios.h"
#include "settings/IniText.h"
#include "support/HostEnvironment.h"
#include "support/ChannelCases.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"
#include "support/Text.h"

#include "Emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace quillon::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ChildProcess;
using test::count;
using test::EnableAllOff;
using test::EnableAllOn;
using test::readFile;
using test::writeFile;

using test::eventually;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root / "plugin");
        fs::copy_file(QUILLON_PLUGIN_PATH, plugin());
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);

        emu::EmulatorOptions options;
        options.trace = [this](const std::string& line) {
            const std::lock_guard lock(traceMutex);
            traceLines.push_back(line);
        };
        emulator = std::make_unique<emu::Emulator>(options);
        device = emulator->start();
        emu::linkComPort(portsDir(), 1, device);
    }

    void TearDown() override
    {
        host.reset();
        emulator.reset();
        if (HasFailure()) {
            temp.keepForALook();
        }
    }

    fs::path plugin() const { return root / "plugin" / "Quillon.so"; }
    fs::path portsDir() const { return root / "ports"; }
    fs::path settingsFile(const std::string& name = "Velomar.ini") const
    {
        return root / "config" / "quillon" / "settings" / name;
    }
    fs::path logFile() const { return plugin().parent_path() / "Quillon.log"; }

    std::map<std::string, std::string> environment(bool ownPortsDir = true) const
    {
        std::map<std::string, std::string> env = test::hostEnvironment(root);
        env.erase("TMPDIR");
        if (!ownPortsDir) {
            env.erase("QUILLON_PORTS_DIR");
        }
        return env;
    }

    ChildProcess& startHost(std::vector<std::string> args = {}, bool ownPortsDir = true)
    {
        if (std::find(args.begin(), args.end(), "--progid") == args.end()) {
            args.insert(args.begin(), {"--plugin", plugin().string()});
        }
        args.insert(args.begin(), QUILLON_HOST_PATH);
        host = std::make_unique<ChildProcess>(args, environment(ownPortsDir));
        return *host;
    }

    // Runs a whole host session and returns its exit code.
    int runHost(const std::vector<std::string>& args, const std::vector<std::string>& script)
    {
        ChildProcess& h = startHost(args);
        for (const std::string& line : script) {
            h.send(line);
        }
        h.closeInput();
        return h.waitExit();
    }

    // Sends a line and expects its one output line.
    void call(const std::string& line, const std::string& expected)
    {
        host->send(line);
        ASSERT_TRUE(host->expectLine(expected)) << line << ": expected \"" << expected << "\"\noutput:\n"
                                                << host->outputText() << "\nstderr:\n"
                                                << host->errorText();
    }

    std::vector<std::string> trace() const
    {
        const std::lock_guard lock(traceMutex);
        return traceLines;
    }
    // Waits until the emulator has traced `n` commands in all.
    bool waitTrace(std::size_t n)
    {
        return eventually([&] { return trace().size() >= n; });
    }
    // The commands traced from index `from` on, once `n` of them are there.
    std::vector<std::string> traceFrom(std::size_t from, std::size_t n)
    {
        EXPECT_TRUE(waitTrace(from + n)) << "waiting for " << n << " commands after " << from;
        const std::vector<std::string> all = trace();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }

    void initAndEnable()
    {
        call("init", "init -> false");
        call("enable", "enable -> true");
        ASSERT_TRUE(waitTrace(4));
    }

    test::TempFolder temp{"e2e"};
    const fs::path root = temp.path();
    std::unique_ptr<emu::Emulator> emulator;
    std::string device;
    std::unique_ptr<ChildProcess> host;
    mutable std::mutex traceMutex;
    std::vector<std::string> traceLines;
};

// ---------------------------------------------------------------------------

// The scenarios the Windows plugin runs too.
class EndToEndScenario : public EndToEnd, public ::testing::WithParamInterface<test::Scenario> {};

TEST_P(EndToEndScenario, Runs)
{
    test::ScenarioRig rig;
    rig.startHost = [this]() -> ChildProcess& { return startHost(); };
    rig.emulator = emulator.get();
    rig.trace = [this] { return trace(); };
    rig.log = logFile();
    const std::string section = "Plugins\\Quillon.so";
    const auto settings = [this] {
        return IniText::parse(fs::exists(settingsFile()) ? readFile(settingsFile()) : std::string());
    };
    rig.writeSetting = [this, section, settings](const std::string& key, const std::string& value) {
        auto text = settings();
        ASSERT_TRUE(std::holds_alternative<IniText>(text)) << std::get<std::string>(text);
        std::get<IniText>(text).setValue(section, key, value);
        fs::create_directories(settingsFile().parent_path());
        writeFile(settingsFile(), std::get<IniText>(text).text());
    };
    rig.readSetting = [section, settings](const std::string& key) -> std::optional<std::string> {
        const auto text = settings();
        return std::holds_alternative<IniText>(text) ? std::get<IniText>(text).value(section, key) : std::nullopt;
    };
    test::runScenario(GetParam(), rig);
    EXPECT_FALSE(fs::exists(root / "Quillon.log")) << "the log is beside the plugin file";
}

INSTANTIATE_TEST_SUITE_P(Shared, EndToEndScenario, ::testing::ValuesIn(test::EndToEndScenarios),
                         [](const auto& info) { return info.param.name; });

TEST_F(EndToEnd, ValuesSurviveALineThatIsBehind)
{
    // At the real byte rate the interface takes values slower than the host
    // sends them: the port's buffers fill, and nothing may be lost.
    emulator->setLoopback(false);
    emulator->setPaced(true);
    startHost();
    initAndEnable();
    constexpr int Passes = 20;
    for (int pass = 1; pass <= Passes; ++pass) {
        for (int channel = 1; channel <= 512; ++channel) {
            host->send("set " + std::to_string(channel) + " " + std::to_string(pass * 10 + channel % 7));
        }
    }
    ASSERT_TRUE(host->waitOutput([&] { return host->lines().size() >= 2 + Passes * 512; }));
    // Values of a channel that wait behind a newer one of the same channel
    // may be left out; the newest of each always arrives.
    const auto arrived = [&] {
        const auto universe = emulator->universe();
        for (int channel = 1; channel <= 512; ++channel) {
            if (universe[static_cast<std::size_t>(channel - 1)] != Passes * 10 + channel % 7) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(eventually(arrived)) << emulator->channelSets() << " values arrived";
}

TEST_F(EndToEnd, DmxInValuesArriveInTheOrderSent)
{
    emulator->setLoopback(false);
    startHost();
    initAndEnable();

    // One at a time, both halves of the universe.
    emulator->setDmxIn(5, 128);
    emulator->setDmxIn(300, 17);
    ASSERT_TRUE(host->expectLine("dmxin 5 128")) << host->outputText();
    ASSERT_EQ(host->nextLine(), "dmxin 300 17");

    // One message split over three reads of the port.
    const auto reads = [&] { return count(readFile(logFile()), "ProcessReceivedData: Received new data"); };
    for (const std::uint8_t byte : {0xFE, 0x04, 0x81}) {
        const std::size_t before = reads();
        emulator->inject({byte});
        ASSERT_TRUE(eventually([&] { return reads() > before; })) << "byte " << int(byte) << " was not read";
    }
    ASSERT_EQ(host->nextLine(), "dmxin 5 129");

    // A fast burst over the whole universe.
    for (int channel = 1; channel <= 512; ++channel) {
        emulator->setDmxIn(channel, static_cast<std::uint8_t>(1 + channel % 200));
    }
    for (int channel = 1; channel <= 512; ++channel) {
        const std::string expected = "dmxin " + std::to_string(channel) + " " + std::to_string(1 + channel % 200);
        const std::optional<std::string> line = host->nextLine();
        ASSERT_EQ(line, expected) << "burst, channel " << channel;
    }

    // The plugin shows its information box for every value; offscreen that is
    // one line each on standard error.
    host->closeInput();
    EXPECT_EQ(host->waitExit(), 0);
    EXPECT_EQ(count(host->errorText(),
                    "Brenmark: [clsOutputDriver] Hardware_Notify: object DMXValue created, setting contained dmx-in "
                    "channel\n"),
              515u);
}

// A host that lets go of the plugin object from inside its DMX-In handler,
// with more values on their way: the plugin finishes what it was doing for
// that value without the object, and a new object works. (The sanitizer
// build runs this too: nothing may be used after it was freed.)
TEST_F(EndToEnd, ReleaseFromInsideTheDmxInHandler)
{
    emulator->setLoopback(false);
    startHost();
    initAndEnable();
    call("release dmxin", "release -> armed");
    emulator->inject({0xFE, 0x04, 0x80, 0xFE, 0x05, 0x81});
    ASSERT_TRUE(host->expectLine("release -> ok in dmxin 5 128")) << host->outputText() << host->errorText();
    call("create", "create -> ok");
    call("init", "init -> false");
    call("enable", "enable -> true");
    const std::size_t before = trace().size();
    call("set 7 99", "set -> true 99");
    ASSERT_TRUE(eventually([&] {
        const auto all = trace();
        return std::find(all.begin() + static_cast<long>(std::min(before, all.size())), all.end(),
                         "cmd 48 06 63 set 7 99") != all.end();
    }));
    host->closeInput();
    EXPECT_EQ(host->waitExit(), 0) << host->errorText();
}

TEST_F(EndToEnd, LoopBackOfTheHostsOwnValuesComesBackInOrder)
{
    startHost();
    initAndEnable();
    // All lines at once: the calls and the values coming back interleave.
    for (int channel = 1; channel <= 64; ++channel) {
        host->send("set " + std::to_string(channel) + " " + std::to_string(channel + 100));
    }
    std::vector<std::string> dmxin;
    ASSERT_TRUE(host->waitOutput([&] {
        dmxin.clear();
        for (const std::string& line : host->lines()) {
            if (line.rfind("dmxin ", 0) == 0) {
                dmxin.push_back(line);
            }
        }
        return dmxin.size() >= 64;
    })) << host->outputText();
    for (int channel = 1; channel <= 64; ++channel) {
        EXPECT_EQ(dmxin[static_cast<std::size_t>(channel - 1)],
                  "dmxin " + std::to_string(channel) + " " + std::to_string(channel + 100));
    }
}

// The file's own form: its section and keys as Term writes them, and a port
// the user changed by hand followed to the interface's new COM number.
TEST_F(EndToEnd, SettingsFileIsPlainTextThatNamesThePortToOpen)
{
    // No settings yet: port 1 and both directions on, then saved as such.
    ASSERT_EQ(runHost({}, {"init", "enable", "term"}), 0) << host->errorText();
    EXPECT_EQ(traceFrom(0, 4), EnableAllOn);
    const std::string first = readFile(settingsFile());
    for (const char* line : {"[Plugins%5CQuillon.so]\n", "ComPort=1\n", "DMXOutActive=True\n", "DMXInActive=True\n"}) {
        EXPECT_NE(first.find(line), std::string::npos) << line << " in\n" << first;
    }

    // The user's choices (port 2, both directions off) as the dialog would
    // have left them; the interface moves to COM2.
    writeFile(settingsFile(), "[Plugins%5CQuillon.so]\nComPort=2\nDMXOutActive=0\nDMXInActive=False\n");
    fs::remove(portsDir() / "COM1");
    emu::linkComPort(portsDir(), 2, device);
    for (int run = 0; run < 2; ++run) {
        const std::size_t before = trace().size();
        ASSERT_EQ(runHost({}, {"init", "enable", "term"}), 0) << host->errorText();
        EXPECT_EQ(traceFrom(before, 4), EnableAllOff) << "run " << run;
        const std::string saved = readFile(settingsFile());
        for (const char* line : {"ComPort=2\n", "DMXOutActive=False\n", "DMXInActive=False\n"}) {
            EXPECT_NE(saved.find(line), std::string::npos) << "run " << run << ": " << line << " in\n" << saved;
        }
    }
}

TEST_F(EndToEnd, BadSettingsAreReportedAsErrorLines)
{
    struct Case {
        std::string name;
        std::string file;
        std::string init;
        std::string term;
        bool fileKept;
    };
    const std::string path = settingsFile().string();
    const Case cases[] = {
        {"port not a number", "[Plugins%5CQuillon.so]\nComPort=abc\n",
         "init -> error: Type mismatch: setting \"ComPort\" holds \"abc\", which is not a valid value", "term -> false",
         false},
        {"port above 255", "[Plugins%5CQuillon.so]\nComPort=300\n",
         "init -> error: Type mismatch: setting \"ComPort\" holds \"300\", which is not a valid value", "term -> false",
         false},
        {"flag not a boolean", "[Plugins%5CQuillon.so]\nDMXInActive=maybe\n",
         "init -> error: Type mismatch: setting \"DMXInActive\" holds \"maybe\", which is not a valid value",
         "term -> false", false},
        {"damaged file", "garbage\x01\x02 no equals\n[abc\nx",
         "init -> error: Cannot read the settings file " + path +
             ": the file is damaged (not a valid INI file: line 1 holds a control character)",
         "term -> error: Cannot read the settings file " + path +
             ": the file is damaged (not a valid INI file: line 1 holds a control character)",
         true},
    };
    for (const Case& c : cases) {
        writeFile(settingsFile(), c.file);
        ASSERT_EQ(runHost({}, {"init", "set 1 1", "term"}), 0) << c.name;
        const std::vector<std::string> expected = {c.init, "set -> true 1", c.term};
        EXPECT_EQ(host->lines(), expected) << c.name << "\nstderr:\n" << host->errorText();
        EXPECT_EQ(readFile(settingsFile()) == c.file, c.fileKept) << c.name << ":\n" << readFile(settingsFile());
    }
}

TEST_F(EndToEnd, InterfaceThatDisappearsMidRun)
{
    emulator->setLoopback(false);
    startHost();
    initAndEnable();
    call("set 1 10", "set -> true 10");
    ASSERT_TRUE(waitTrace(5));

    // The link goes with the device, so that no other pseudo-terminal that
    // takes the freed number is opened in between.
    emu::unlinkComPort(portsDir(), 1, device);
    emulator->unplug();
    call("set 1 11", "set -> true 11");
    // The port closed itself, and the host runs on for a second of the
    // link's looks without it. (How little CPU the host uses while the
    // interface is out is measured by bench/replug.sh, not timed here.)
    host->send("wait 1000");
    call("name", "name -> Quillon - USB DMX Interface");

    // Plugged in again (a new device behind the same COM number): the link
    // finds it by itself and puts back the value set while it was out; a
    // later Enable starts over as usual.
    const std::size_t before = trace().size();
    const std::string again = emulator->plug();
    emu::linkComPort(portsDir(), 1, again);
    std::vector<std::string> expected = EnableAllOn;
    expected.push_back("cmd 48 00 0b set 1 11");
    EXPECT_EQ(traceFrom(before, expected.size()), expected);
    call("enable", "enable -> true");
    call("set 1 12", "set -> true 12");
    expected.insert(expected.end(), EnableAllOn.begin(), EnableAllOn.end());
    expected.push_back("cmd 48 00 0c set 1 12");
    EXPECT_EQ(traceFrom(before, expected.size()), expected);
    call("term", "term -> false");
    host->closeInput();
    EXPECT_EQ(host->waitExit(), 0) << host->errorText();
}

TEST_F(EndToEnd, RegisterCreateByProgIdAndUnregister)
{
    const fs::path registry = root / "data" / "quillon" / "registry";
    writeFile(registry / "Other.Component", "library=/elsewhere.so\n");
    const fs::path entry = registry / "Quillon.clsOutputDriver";

    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(runHost({"--register"}, {}), 0) << host->errorText();
        EXPECT_EQ(host->lines(), std::vector<std::string>{"register -> ok " + entry.string()});
        EXPECT_EQ(readFile(entry), "progid=Quillon.clsOutputDriver\n"
                                   "clsid={5c0f3f1e-8a1d-4b8e-9c39-2f6d1a7e4b10}\n"
                                   "library=" +
                                       plugin().string() +
                                       "\n"
                                       "threading=apartment\n");
    }

    ASSERT_EQ(runHost({"--progid", "Quillon.clsOutputDriver"}, {"name", "init", "enable"}), 0) << host->errorText();
    EXPECT_EQ(host->lines(),
              (std::vector<std::string>{"name -> Quillon - USB DMX Interface", "init -> false", "enable -> true"}));

    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(runHost({"--unregister"}, {}), 0) << host->errorText();
        EXPECT_FALSE(fs::exists(entry));
    }
    EXPECT_EQ(readFile(registry / "Other.Component"), "library=/elsewhere.so\n") << "only its own entry goes";

    EXPECT_EQ(runHost({"--progid", "Quillon.clsOutputDriver"}, {"name"}), 3);
    EXPECT_NE(host->errorText().find("no component is registered as Quillon.clsOutputDriver"), std::string::npos)
        << host->errorText();
}

TEST_F(EndToEnd, CallsOutOfOrderFailAsErrorLinesAndTheScriptGoesOn)
{
    ASSERT_EQ(runHost({}, {"enable", "configure", "set 1 1", "disable", "term", "name"}), 0);
    const std::vector<std::string> expected = {
        "enable -> false",
        "configure -> false",
        "set -> error: Object variable not set: SetChannel was called before init",
        "disable -> error: Object variable not set: Disable was called before init",
        "term -> error: Invalid procedure call: settings cannot be saved without an application name (init was not "
        "called)",
        "name -> Quillon - USB DMX Interface",
    };
    EXPECT_EQ(host->lines(), expected);
    EXPECT_EQ(count(host->errorText(),
                    "Velomar too old: Sorry, this plugin does not support older versions of "
                    "Velomar without DMX-In capabilities. Please update your Velomar installation.\n"),
              2u)
        << host->errorText();
}

TEST_F(EndToEnd, ScriptAndPluginFailuresEndTheHostWithTheirCodes)
{
    writeFile(root / "not-a-plugin.so", "just text\n");
    fs::copy_file("/bin/true", root / "no-entry-points.so");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> script;
        int code;
        std::string message;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"unknown command", {}, {"init", "jump 3"}, 2, "<stdin>:2: unknown command \"jump\"", {"init -> false"}},
        {"missing value", {}, {"set 1"}, 2, "<stdin>:1: usage: set CH VAL", {}},
        {"not a number", {}, {"wait soon"}, 2, "<stdin>:1: MS must be a whole number", {}},
        {"open quote", {}, {"init \"Velomar"}, 2, "<stdin>:1: a quote is not closed", {}},
        {"emu without --emulate", {}, {"emu dmxin 1 1"}, 2, "emu needs the built-in emulator", {}},
        {"no such file", {"--plugin", (root / "missing.so").string()}, {"name"}, 3, "no such file", {}},
        {"not a library", {"--plugin", (root / "not-a-plugin.so").string()}, {"name"}, 3, "cannot load", {}},
        {"no entry points", {"--plugin", (root / "no-entry-points.so").string()}, {"name"}, 3, "", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runHost(c.args, c.script), c.code) << c.name << "\n" << host->errorText();
        EXPECT_NE(host->errorText().find(c.message), std::string::npos) << c.name << "\n" << host->errorText();
        EXPECT_EQ(host->lines(), c.lines) << c.name;
    }
}

TEST_F(EndToEnd, EmulateBringsItsOwnInterfaceInAPrivatePortsFolder)
{
    // The user's ports folder (here under the test's XDG_CONFIG_HOME) points
    // nowhere; --emulate must not need it nor change it.
    const fs::path userPorts = root / "config" / "quillon" / "ports";
    fs::create_directories(userPorts);
    fs::create_symlink("/dev/null-device", userPorts / "COM1");

    ChildProcess& h = startHost({"--emulate"}, false);
    ASSERT_TRUE(h.waitOutput([&] { return h.lines().size() >= 2; }));
    EXPECT_EQ(h.lines()[0].rfind("emu -> device /dev/pts/", 0), 0u) << h.lines()[0];
    EXPECT_EQ(h.lines()[1].rfind("emu -> linked COM1 -> /dev/pts/", 0), 0u) << h.lines()[1];
    for (const char* line : {"init", "enable", "set 1 10", "await dmxin 1 10", "set 300 20", "await dmxin 300 20",
                             "emu dmxin 7 70", "await dmxin 7 70", "emu stats", "term"}) {
        h.send(line);
    }
    h.closeInput();
    EXPECT_EQ(h.waitExit(), 0) << h.errorText();
    ASSERT_GE(h.lines().size(), 2u);
    const std::vector<std::string> expected = {
        h.lines()[0],
        h.lines()[1],
        "init -> false",
        "enable -> true",
        "set -> true 10",
        "dmxin 1 10",
        "set -> true 20",
        "dmxin 300 20",
        "emu -> ok dmxin 7 70",
        "dmxin 7 70",
        "emu -> stats commands 6 sets 2 in 10 out 15 ...",
        "term -> false",
    };
    std::vector<std::string> lines = h.lines();
    // The emulator's counters, as far as they concern this run.
    if (lines.size() > 10 && lines[10].rfind("emu -> stats commands 6 sets 2 in 10 out 15 ", 0) == 0) {
        lines[10] = "emu -> stats commands 6 sets 2 in 10 out 15 ...";
    }
    EXPECT_EQ(lines, expected) << h.outputText();
    EXPECT_EQ(fs::read_symlink(userPorts / "COM1"), "/dev/null-device");
    EXPECT_EQ(std::distance(fs::directory_iterator(userPorts), fs::directory_iterator()), 1);
}

TEST_F(EndToEnd, DemoShowRuns)
{
    ChildProcess& h = startHost({"--emulate", QUILLON_DEMO_SHOW}, false);
    EXPECT_EQ(h.waitExit(), 0) << h.outputText() << "\n" << h.errorText();
    const std::string out = h.outputText();
    for (const char* line : {"init -> false\n", "enable -> true\n", "disable -> true\n", "term -> false\n"}) {
        EXPECT_EQ(count(out, line), 1u) << line << "\n" << out;
    }
    EXPECT_EQ(count(out, "-> error"), 0u) << out;
    EXPECT_EQ(count(out, "await -> timeout"), 0u) << out;
    EXPECT_GT(count(out, "dmxin "), 10u) << out;
}

}  // namespace
}  // namespace quillon::e2e
