// quillon-host as a newcomer meets it: --emulate on the COM number asked
// for whatever the user's settings say, and without touching them; a normal
// run that says nothing on standard error but the plugin's message boxes;
// --register without --plugin; help and emu help.
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/Text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

namespace quillon::e2e {
namespace {

namespace fs = std::filesystem;

using test::ChildProcess;
using test::readFile;
using test::writeFile;

// The user's own settings: port 3, which no emulator is linked as.
const std::string UserSettings = "[Plugins%5CQuillon.so]\nComPort=3\nDMXOutActive=True\nDMXInActive=True\n";

// Each test gets its own temporary root holding a copy of the plugin and a ready-made settings
// file. The host runs started by one test share that root, so what one run writes (a registration,
// a settings file) is there for the next.
class HostOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = folder.path();
        fs::create_directories(root / "plugin");
        fs::copy_file(QUILLON_PLUGIN_PATH, root / "plugin" / "Quillon.so");
        writeFile(settingsFile(), UserSettings);
    }

    void TearDown() override
    {
        // The child goes first, because its home, settings and plugin copy live in the folder that
        // is about to be kept or dropped.
        host.reset();
        // HasFailure covers both EXPECT and ASSERT failures of the current test, so a failed run
        // leaves its files behind for inspection.
        if (HasFailure()) {
            folder.keepForALook();
        }
    }

    fs::path settingsFile() const { return root / "config" / "quillon" / "settings" / "Velomar.ini"; }

    // No XDG_RUNTIME_DIR and no display, as on a server or in a container.
    int run(std::vector<std::string> args, const std::vector<std::string>& script, bool withPlugin = true)
    {
        // The argument list is built back to front: --plugin and its path go before the caller's
        // options here, and the program path goes before both further down. A call with
        // {"--emulate"} ends up as host, --plugin, PATH, --emulate.
        if (withPlugin) {
            args.insert(args.begin(), {"--plugin", (root / "plugin" / "Quillon.so").string()});
        }
        std::map<std::string, std::string> env = {
            {"HOME", root.string()},
            {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"TMPDIR", root.string()},
        };
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            // Copied only when set, since assigning a null pointer to a std::string is undefined
            // behaviour.
            if (const char* value = std::getenv(name)) {
                env[name] = value;
            }
        }
        args.insert(args.begin(), QUILLON_HOST_PATH);
        // Replaces the child of the previous run, so lines() and errorText() speak of the latest
        // run alone. It stays in the fixture after run returns because the tests read its output
        // from there.
        host = std::make_unique<ChildProcess>(args, env);
        // All lines are sent up front without waiting for answers; a script that depends on timing
        // has to carry its own await or wait line.
        for (const std::string& line : script) {
            host->send(line);
        }
        // The script comes over standard input, so its end must be signalled before waiting for
        // the exit.
        host->closeInput();
        return host->waitExit();
    }

    // Declared before host, so that it is destroyed after it and the folder outlives the child.
    test::TempFolder folder{"host-options"};
    fs::path root;
    std::unique_ptr<ChildProcess> host;
};

TEST_F(HostOptions, EmulateRunsOnTheComNumberAskedForAndLeavesTheUserSettingsAlone)
{
    struct Case {
        std::vector<std::string> args;
        std::string com;
    };
    // Without --com the number is 1, and the last case puts --com ahead of --emulate to show that
    // the order does not matter. None of them is 3, the port in the user's settings, so a host
    // that read those would be noticed.
    const Case cases[] = {
        {{"--emulate"}, "COM1"}, {{"--emulate", "--com", "4"}, "COM4"}, {{"--com", "9", "--emulate"}, "COM9"}};
    for (const Case& c : cases) {
        // The value set on channel 7 has to come back as DMX input before the script goes on, for
        // at most 10000 ms. The second init uses another name, Other, to check further down that
        // it leaves no settings file either.
        ASSERT_EQ(run(c.args, {"init", "enable", "set 7 70", "await dmxin 7 70 10000", "configure", "dialog close",
                               "term", "init Other", "enable", "term"}),
                  0)
            << host->errorText();
        const std::vector<std::string>& lines = host->lines();
        // Must be an ASSERT: the code below indexes lines[1] and starts a range at begin() + 2.
        ASSERT_GE(lines.size(), 2u) << host->outputText();
        // rfind with position 0 is a starts-with test; the pts number after the prefix differs
        // from run to run.
        EXPECT_EQ(lines[1].rfind("emu -> linked " + c.com + " -> /dev/pts/", 0), 0u) << lines[1];
        const std::vector<std::string> rest(lines.begin() + 2, lines.end());
        // The whole remainder is compared, so an extra or missing line fails too. The false after
        // init, configure and term is the expected answer here, not an error; configure answers
        // only after the dialog has been closed.
        EXPECT_EQ(rest, (std::vector<std::string>{"init -> false", "enable -> true", "set -> true 70", "dmxin 7 70",
                                                  "dialog -> ok", "configure -> false", "term -> false",
                                                  "init -> false", "enable -> true", "term -> false"}))
            << c.com << "\n"
            << host->outputText();
        // Quiet: the plugin's message boxes (one per DMX-In value) and nothing else.
        std::istringstream err(host->errorText());
        for (std::string line; std::getline(err, line);) {
            EXPECT_EQ(line.rfind("Brenmark: ", 0), 0u) << line;
        }
        // Compared byte for byte, so even a rewrite with the same port but another layout would
        // fail.
        EXPECT_EQ(readFile(settingsFile()), UserSettings);
        EXPECT_FALSE(fs::exists(root / "config" / "quillon" / "settings" / "Other.ini"));
        EXPECT_FALSE(fs::exists(root / "config" / "quillon" / "ports"));
    }
}

// The counterpart of the test above: with --user-settings the ComPort=3 from the file wins over
// the emulator's number.
TEST_F(HostOptions, UserSettingsWithEmulateUseThePortTheyName)
{
    ASSERT_EQ(run({"--emulate", "--user-settings"}, {"init", "enable", "wait 200", "emu stats", "term"}), 0)
        << host->errorText();
    // The plugin went to COM3, where no emulator is: the emulator heard nothing.
    ASSERT_EQ(host->lines().size(), 6u) << host->outputText();
    // With six lines in all, index 4 is the one before the answer to term, which is the stats
    // line. The wait of 200 ms gives commands time to arrive if the plugin had opened the
    // emulator's port after all.
    EXPECT_EQ(host->lines()[4].rfind("emu -> stats commands 0 sets 0 in 0 ", 0), 0u) << host->outputText();
    // Looks for the port line alone, not for an unchanged file as the plain --emulate test does.
    EXPECT_NE(readFile(settingsFile()).find("ComPort=3\n"), std::string::npos);
}

// The steps build on each other: register, run through the registration, unregister, then run with
// nothing registered. Each run passes false so that no --plugin is added.
TEST_F(HostOptions, RegisterWithoutPluginTakesTheOneBesideTheHost)
{
    // The host in the build tree finds the build's Quillon.so two folders up.
    ASSERT_EQ(run({"--register"}, {}, false), 0) << host->errorText();
    const fs::path entry = root / "data" / "quillon" / "registry" / "Quillon.clsOutputDriver";
    EXPECT_EQ(host->lines(), std::vector<std::string>{"register -> ok " + entry.string()});
    // The entry holds the path with symbolic links resolved, hence canonical. It is the build's
    // plugin that is named, not the copy SetUp made.
    EXPECT_NE(readFile(entry).find("library=" + fs::canonical(QUILLON_PLUGIN_PATH).string() + "\n"), std::string::npos)
        << readFile(entry);
    ASSERT_EQ(run({}, {"name"}, false), 0) << host->errorText();
    EXPECT_EQ(host->lines(), std::vector<std::string>{"name -> Quillon - USB DMX Interface"});
    ASSERT_EQ(run({"--unregister"}, {}, false), 0) << host->errorText();
    EXPECT_FALSE(fs::exists(entry));

    // Nothing registered, no --plugin: the message says what to do.
    EXPECT_EQ(run({}, {"name"}, false), 3);
    EXPECT_NE(host->errorText().find("give --plugin PATH, or register the plugin first (quillon-host --register)"),
              std::string::npos)
        << host->errorText();
}

TEST_F(HostOptions, VersionIsTheProjectsAndNeedsNoPlugin)
{
    ASSERT_EQ(run({"--version"}, {}, false), 0) << host->errorText();
    // The macro is a string literal joined to the text before it at compile time; comparing the
    // whole vector also rules out further lines.
    EXPECT_EQ(host->lines(), std::vector<std::string>{"quillon-host " QUILLON_PROJECT_VERSION});
}

// What `cmake --install` puts below a prefix is a working installation: the
// installed host registers the installed plugin file without being told
// where it is, and creates the plugin from there.
TEST_F(HostOptions, InstalledTreeRegistersAndRunsItsOwnPlugin)
{
    const fs::path prefix = root / "prefix";
    ChildProcess install({"cmake", "--install", QUILLON_BUILD_DIR, "--prefix", prefix.string()},
                         test::currentEnvironment());
    install.closeInput();
    // Installing gets a limit of two minutes of its own, and a failure ends the test since
    // everything below needs the installed files.
    ASSERT_EQ(install.waitExit(std::chrono::seconds(120)), 0) << install.outputText() << install.errorText();
    for (const char* file :
         {"bin/quillon-host", "bin/quillon-emu", QUILLON_INSTALL_LIBDIR "/quillon/Quillon.so",
          "share/doc/Quillon/LICENSE", "share/doc/Quillon/README.md", "share/doc/Quillon/CHANGELOG.md"}) {
        EXPECT_TRUE(fs::exists(prefix / file)) << file;
    }
    // Starts from the full current environment and redirects just home, config and data, where run
    // builds a short list from scratch. It passes no --plugin, so the host has to find the plugin
    // itself, and it stores the child in the fixture for the checks that follow.
    const auto installedHost = [&](const std::vector<std::string>& args, const std::string& script) {
        std::map<std::string, std::string> env = test::currentEnvironment();
        env["HOME"] = root.string();
        env["XDG_CONFIG_HOME"] = (root / "config").string();
        env["XDG_DATA_HOME"] = (root / "data").string();
        std::vector<std::string> argv = {(prefix / "bin" / "quillon-host").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        host = std::make_unique<ChildProcess>(argv, env);
        host->send(script);
        host->closeInput();
        return host->waitExit();
    };
    ASSERT_EQ(installedHost({"--register"}, ""), 0) << host->errorText();
    const fs::path entry = root / "data" / "quillon" / "registry" / "Quillon.clsOutputDriver";
    // The path must lie below the prefix; an entry naming the plugin in the build tree would fail
    // here.
    EXPECT_NE(readFile(entry).find("library=" +
                                   fs::canonical(prefix / QUILLON_INSTALL_LIBDIR / "quillon" / "Quillon.so").string()),
              std::string::npos)
        << readFile(entry);
    // Depends on the run before, whose entry sits in the same data folder.
    ASSERT_EQ(installedHost({}, "name"), 0) << host->errorText();
    EXPECT_EQ(host->lines(), std::vector<std::string>{"name -> Quillon - USB DMX Interface"});
}

TEST_F(HostOptions, HelpListsTheDialogControlsAndTheEmulatorLines)
{
    ASSERT_EQ(run({}, {"help", "emu help"}), 0) << host->errorText();
    const std::string out = host->outputText();
    // The offset of this heading is where the search for control names starts, so a name mentioned
    // earlier in the help does not count.
    const std::size_t controls = out.find("help -> The dialog's controls");
    ASSERT_NE(controls, std::string::npos) << out;
    for (const char* control : {"cmbCOM", "chkDMXOutActive", "chkDMXInActive", "lblInterfaceVersion",
                                "lblLastStartCode", "lblHighestChannel", "lblRefreshRate"}) {
        EXPECT_NE(out.find(control, controls), std::string::npos) << control << "\n" << out;
    }
    // Each emulator line must appear twice, indented in the host's own help and unindented in the
    // answer to emu help.
    for (const char* line : {"dmxin CH VAL", "loopback on|off", "inject HEX...", "unplug", "stats"}) {
        EXPECT_NE(out.find(std::string("help ->   ") + line), std::string::npos) << line << "\n" << out;
        EXPECT_NE(out.find(std::string("emu -> ") + line), std::string::npos) << line << "\n" << out;
    }
}

}  // namespace
}  // namespace quillon::e2e
