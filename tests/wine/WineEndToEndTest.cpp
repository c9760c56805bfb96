// The Windows plugin end to end under Wine: quillon-host.exe creates it by
// ProgID and calls it through IDispatch, the plugin talks to the interface
// emulator through COM<n> of the prefix (a real pseudo-terminal), keeps its
// settings in the registry and writes its log beside Quillon.dll.
#include "WineTestSupport.h"

namespace quillon::wine {
namespace {

class WineEndToEnd : public WineTest {};

TEST_F(WineEndToEnd, BadSettingsFailInitWithTheTextAndTermWritesSoundValues)
{
    struct Case {
        std::string key;
        std::string value;
        std::string type;
        std::string error;
    };
    const std::string where = "under HKEY_CURRENT_USER\\Software\\" + app + "\\Plugins\\Quillon.dll";
    const Case cases[] = {
        {"ComPort", "abc", "REG_SZ", "Type mismatch: setting \"ComPort\" holds \"abc\", which is not a valid value"},
        {"ComPort", "300", "REG_SZ", "Type mismatch: setting \"ComPort\" holds \"300\", which is not a valid value"},
        {"DMXInActive", "maybe", "REG_SZ",
         "Type mismatch: setting \"DMXInActive\" holds \"maybe\", which is not a valid value"},
        {"ComPort", "03000000", "REG_BINARY",
         "Type mismatch: setting \"ComPort\" " + where + " is not a text or a number"},
    };
    for (const Case& c : cases) {
        wineEnv().regDelete("HKCU\\Software\\" + app);
        wineEnv().regSet(settingsKey(), c.key, c.value, c.type);
        const RunResult run = wineEnv().runHost("init " + app + "\nterm\n");
        ASSERT_EQ(run.exitCode, 0) << run.errorText;
        EXPECT_EQ(run.lines, (std::vector<std::string>{"init -> error: " + c.error, "term -> false"}))
            << c.key << "=" << c.value;
        // Term replaced the bad value with the one in use.
        const std::string fixed = c.key == "ComPort" ? "1" : "True";
        EXPECT_EQ(wineEnv().regValue(settingsKey(), c.key).value_or("<absent>"), fixed) << c.key << "=" << c.value;
    }
}

TEST_F(WineEndToEnd, HostGivenNamesStayInsideTheirOwnSettingsKey)
{
    struct Case {
        std::string title;
        std::string file;
        std::string key;  // below HKEY_CURRENT_USER\Software
    };
    const std::string tag = std::to_string(com);
    const Case cases[] = {
        {"Velo\\mar" + tag, "Quillon.dll", "Velo%5Cmar" + tag + "\\Plugins\\Quillon.dll"},
        {"..", "Quillon" + tag + ".dll", "%2E%2E\\Plugins\\Quillon" + tag + ".dll"},
        // The section is a path below the application's key; no part of it
        // can climb out.
        {"App" + tag, "..\\..\\Evil.dll", "App" + tag + "\\Plugins\\%2E%2E\\%2E%2E\\Evil.dll"},
        {"100%" + tag, "Quillon.dll", "100%25" + tag + "\\Plugins\\Quillon.dll"},
    };
    for (const Case& c : cases) {
        const RunResult run = wineEnv().runHost("init \"" + c.title + "\" \"" + c.file + "\"\nterm\n");
        ASSERT_EQ(run.exitCode, 0) << run.errorText;
        EXPECT_EQ(run.lines, (std::vector<std::string>{"init -> false", "term -> false"})) << c.title;
        EXPECT_EQ(wineEnv().regValue("HKCU\\Software\\" + c.key, "DMXOutActive").value_or("<absent>"), "True")
            << c.title << " / " << c.file;
        wineEnv().regDelete("HKCU\\Software\\" + c.key.substr(0, c.key.find('\\')));
    }
    // Nothing reached the keys the raw names would have named.
    for (const char* key : {"HKCU\\Software\\Velo", "HKCU\\Software\\Evil.dll", "HKCU\\Software\\Plugins"}) {
        EXPECT_FALSE(wineEnv().regKeyExists(key)) << key;
    }
}

TEST_F(WineEndToEnd, CallsBeforeInitAndTheLogBesideThePlugin)
{
    const auto logFile = wineEnv().pluginFolder() / "Quillon.log";
    const RunResult run = wineEnv().runHost("set 1 1\ndisable\nenable\nconfigure\ninit " + app + "\nenable\nterm\n");
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "set -> error: Object variable not set: SetChannel was called before init",
                             "disable -> error: Object variable not set: Disable was called before init",
                             "enable -> false",
                             "configure -> false",
                             "init -> false",
                             "enable -> true",
                             "term -> false",
                         }));
    if (wineEnv().hasDisplay()) {
        EXPECT_EQ(count(run.errorText, "Velomar too old: Sorry, this plugin does not support older versions of Velomar "
                                       "without DMX-In capabilities.\r\nPlease update your Velomar installation.\n"),
                  2u)
            << run.errorText;
    }
    // One CRLF line per step, in the folder of Quillon.dll.
    const std::string log = readFile(logFile);
    for (const std::string& line :
         std::vector<std::string>{"[clsOutputDriver] Init: Loading main form (Debuglevel 2)\r\n",
                                  "[HWInterface] init: Port opened (Debuglevel 2)\r\n",
                                  "[clsOutputDriver] Hardware_Notify: DMXDebug=Opened HW at port " +
                                      std::to_string(com) + " (Debuglevel 2)\r\n",
                                  "[HWInterface] SendCommand: Command=38 (Debuglevel 3)\r\n",
                                  "[clsOutputDriver] Enable: Done. (Debuglevel 2)\r\n"}) {
        EXPECT_GE(count(log, line), 1u) << line << "\nin the log:\n"
                                        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    // Every line: "YYYY-MM-DD hh:mm:ss: <message> (Debuglevel N)" and CRLF.
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = log.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "a line without CRLF at " << start;
        const std::string line = log.substr(start, end - start);
        EXPECT_EQ(line.size() > 21 && line[4] == '-' && line[10] == ' ' && line.substr(19, 2) == ": ", true) << line;
        EXPECT_NE(line.find(" (Debuglevel "), std::string::npos) << line;
        start = end + 2;
    }
}

TEST_F(WineEndToEnd, AnInterfaceThatDisappearsLeavesTheHostRunning)
{
    emulator->setLoopback(false);
    startHost();
    initAndEnable();
    emulator->unplug();
    // The failed read closes the port on the host's thread; sends are dropped.
    call("set 5 1", "set -> true 1");
    host->send("wait 300");
    call("set 5 2", "set -> true 2");
    call("disable", "disable -> true");
    call("term", "term -> false");
    EXPECT_EQ(finish(), 0) << host->errorText();
    EXPECT_LE(trace().size(), 5u);
}

}  // namespace
}  // namespace quillon::wine
