// The 32-bit plugin for 32-bit hosts, beside the 64-bit one in a 64-bit
// prefix: what differs by bitness. Both DLLs are registered (each with its
// own regsvr32), the 32-bit quillon-host.exe and the 32-bit script host
// create the class by its ProgID and get the 32-bit DLL. The end of the run
// unregisters the 32-bit DLL first and checks that the 64-bit one is left
// as it was (WineEnvironment::unregisterAndCheck).
//
// On a machine that runs 32-bit programs only through an emulator every
// 32-bit process takes long, so the tests here share their processes where
// they can. The shared scenarios run in the 64-bit suite only: the sources
// are the same, and what differs by bitness is here.
#include "WineTestSupport.h"

#include <cstdio>

namespace quillon::wine {
namespace {

const std::string Classes = "HKCU\\Software\\Classes\\";
const std::string ClassKey = Classes + "CLSID\\" + ClassId;

std::string libraryEntry(const std::string& kind)
{
    const std::string key = std::string("Software\\Classes\\TypeLib\\") + LibraryId + "\\1.0\\0\\" + kind;
    // RegisterTypeLibForUser: per user on Windows, machine-wide in Wine 8.
    return wineEnv().regValue("HKCU\\" + key, "").value_or(wineEnv().regValue("HKLM\\" + key, "").value_or("<absent>"));
}

// The folder each DLL's log goes to shows which DLL a host loaded.
std::filesystem::path logOf(const std::string& folder)
{
    return wineEnv().prefix() / "drive_c" / folder / "Quillon.log";
}

// The ProgID and the type library are shared, the library with one entry
// per bitness; each host creates the class from the DLL of its own bitness;
// unregistering the 64-bit DLL leaves the 32-bit one's entry and class.
//
// Wine 8 keeps one view of HKEY_CURRENT_USER\Software\Classes (Windows
// keeps the classes of 32-bit programs apart, below Wow6432Node), so there
// the last regsvr32 names its own DLL in the one class key, and the
// per-view class keys are checked through the copies the test makes below
// HKEY_LOCAL_MACHINE, whose views Wine does keep apart.
TEST(WineX86Registration, BothBitnessesSideBySideAndRemovingOneLeavesTheOther)
{
    QUILLON_REQUIRE_WINE();
    const std::string x86 = wineEnv().pluginWindowsPath();
    const std::string x64 = wineEnv().otherPluginWindowsPath();
    const std::string machineClass = std::string("HKLM\\Software\\Classes\\CLSID\\") + ClassId;
    const auto inView = [&](const std::string& view) {
        return wineEnv().regValue(machineClass + "\\InprocServer32", "", view).value_or("<absent>");
    };
    EXPECT_EQ(wineEnv().regValue(ClassKey + "\\InprocServer32", "").value_or("<absent>"), x86) << "registered last";
    EXPECT_EQ(wineEnv().regValue(ClassKey + "\\InprocServer32", "ThreadingModel").value_or("<absent>"), "Apartment");
    EXPECT_EQ(wineEnv().regValue(Classes + ProgId + "\\CLSID", "").value_or("<absent>"), ClassId);
    EXPECT_EQ(libraryEntry("win32"), x86);
    EXPECT_EQ(libraryEntry("win64"), x64);
    EXPECT_EQ(inView("/reg:32"), x86);
    EXPECT_EQ(inView("/reg:64"), x64);

    // Each host with its own DLL (its log lands beside it): the 64-bit one
    // while both are registered, the 32-bit one after the 64-bit DLL is
    // gone (one 32-bit start for both points: through an emulator each
    // takes minutes).
    std::error_code ignored;
    std::filesystem::remove(logOf("Plugins"), ignored);
    std::filesystem::remove(logOf("Plugins64"), ignored);
    const std::string script = "init QuillonWineX86Hosts\nterm\n";
    const std::vector<std::string> printed = {"init -> false", "term -> false"};
    const RunResult host64 = wineEnv().run({QUILLON_WIN32_X64_HOST, "--auto-ok"}, script);
    EXPECT_EQ(host64.lines, printed) << host64.errorText;
    EXPECT_TRUE(std::filesystem::exists(logOf("Plugins64"))) << "the 64-bit host loaded the 64-bit DLL";

    wineEnv().unregister(x64, false);
    EXPECT_EQ(libraryEntry("win64"), "<absent>");
    EXPECT_EQ(libraryEntry("win32"), x86) << "the 32-bit DLL's entry stays";
    EXPECT_EQ(inView("/reg:32"), x86);
    const RunResult host32 = wineEnv().runHost(script);
    EXPECT_EQ(host32.lines, printed) << host32.errorText;
    wineEnv().regDelete("HKCU\\Software\\QuillonWineX86Hosts");
    EXPECT_TRUE(std::filesystem::exists(logOf("Plugins"))) << "the 32-bit host loaded the 32-bit DLL";
    const RunResult gone = wineEnv().run({QUILLON_WIN32_X64_HOST, "--auto-ok"}, "name\n");
    EXPECT_NE(gone.lines, std::vector<std::string>{"name -> Quillon - USB DMX Interface"})
        << "the 64-bit host still creates the class";

    // Back as it was, for the rest of the run.
    std::string why;
    ASSERT_TRUE(wineEnv().registerPlugin(x64, false, why)) << why;
    ASSERT_TRUE(wineEnv().registerPlugin(x86, true, why)) << why;
    EXPECT_EQ(libraryEntry("win64"), x64);
    EXPECT_EQ(libraryEntry("win32"), x86);
}

class WineX86EndToEnd : public WineTest {};

// One session of the 32-bit quillon-host.exe, the one 32-bit host that runs
// end to end (through an emulator each start takes minutes; the channel
// values are the same source as the 64-bit DLL's and its suite checks them):
// settings another program wrote are read (a port stored as a number, with
// reg add /t REG_DWORD, is the one opened, DMX-Out switched off), Enable's
// bytes follow them, DMX-In reaches the helper in order, the configuration
// window shows the read-outs, and Term writes the settings back in the
// plugin's own form, the port still a number.
TEST_F(WineX86EndToEnd, ThePluginInAThirtyTwoBitHostWithItsSettings)
{
    emulator->setLoopback(false);
    wineEnv().regSet(settingsKey(), "ComPort", std::to_string(com), "REG_DWORD");
    wineEnv().regSet(settingsKey(), "DMXOutActive", "0");
    startHost();
    call("name", "name -> Quillon - USB DMX Interface");
    call("init " + app, "init -> false");
    call("enable", "enable -> true");
    EXPECT_EQ(traceFrom(0, 4),
              (std::vector<std::string>{"cmd 26 nop", "cmd 22 reset", "cmd 46 tx off", "cmd 64 rx on"}))
        << logTail();

    const std::vector<std::pair<int, int>> values = {{1, 10}, {2, 20}, {1, 11}, {300, 9}, {512, 255}};
    for (const auto& [channel, value] : values) {
        ASSERT_TRUE(emulator->setDmxIn(channel, static_cast<std::uint8_t>(value)));
    }
    call("await dmxin 512 255 60000", "dmxin 512 255");
    std::vector<std::string> dmxin;
    for (const std::string& line : host->lines()) {
        if (line.rfind("dmxin ", 0) == 0) {
            dmxin.push_back(line);
        }
    }
    EXPECT_EQ(dmxin,
              (std::vector<std::string>{"dmxin 1 10", "dmxin 2 20", "dmxin 1 11", "dmxin 300 9", "dmxin 512 255"}));

    if (wineEnv().hasDisplay()) {
        host->send("configure");
        const auto readOut = [&](const std::string& control, const std::string& text) {
            call("dialog await " + control + " \"" + text + "\" 60000", "dialog " + control + " = " + text);
        };
        readOut("cmbCOM", "COM" + std::to_string(com));
        readOut("lblInterfaceVersion", "Version 1.2 - Quillon Emulator");
        readOut("lblHighestChannel", "512");
        readOut("lblRefreshRate", "44 Hz");
        readOut("lblLastStartCode", "0");
        call("dialog close", "dialog -> ok");
        ASSERT_TRUE(host->expectLine("configure -> false")) << host->outputText();
    }

    call("term", "term -> false");
    EXPECT_EQ(finish(), 0) << host->errorText();
    // reg query shows a REG_DWORD in hexadecimal, a text as it is.
    char number[16];
    std::snprintf(number, sizeof number, "0x%x", static_cast<unsigned>(com));
    EXPECT_EQ(wineEnv().regValue(settingsKey(), "ComPort").value_or("<absent>"), number);
    EXPECT_EQ(wineEnv().regValue(settingsKey(), "DMXOutActive").value_or("<absent>"), "False");
    EXPECT_EQ(wineEnv().regValue(settingsKey(), "DMXInActive").value_or("<absent>"), "True");
}

// VBScript and JScript run by the 32-bit script host.
class WineX86ScriptClient : public WineTest {
protected:
    static RunResult runScript(const std::string& name, const std::string& text)
    {
        return WineTest::runScript(name, text, true);
    }
};

TEST_F(WineX86ScriptClient, VBScriptVariablesTakeTheClampedValueBack)
{
    const RunResult result = runScript("x86.vbs", "Set d = CreateObject(\"Quillon.clsOutputDriver\")\n"
                                                  "Set helper = Nothing\n"
                                                  "WScript.Echo \"init \" & d.init(\"" +
                                                      app +
                                                      "\", \"Quillon.dll\", helper)\n"
                                                      "WScript.Echo \"enable \" & d.Enable()\n"
                                                      "ch = 5 : v = 300\n"
                                                      "r = d.SetChannel(ch, v)\n"
                                                      "WScript.Echo \"set \" & r & \" \" & TypeName(v) & \" \" & v\n"
                                                      "v = 2.5 : r = d.SetChannel(6, v)\n"
                                                      "WScript.Echo \"half down \" & TypeName(v) & \" \" & v\n"
                                                      "On Error Resume Next\n"
                                                      "r = d.SetChannel(8, \"abc\")\n"
                                                      "WScript.Echo \"error \" & Err.Number & \" \" & Err.Description\n"
                                                      "On Error GoTo 0\n"
                                                      "WScript.Echo \"term \" & d.Term()\n");
    const std::vector<std::string> expected = {
        "init False",
        "enable True",
        "set True Integer 255",
        "half down Double 2",
        "error 13 Type mismatch: argument 2 of SetChannel is not a number",
        "term False",
    };
    EXPECT_EQ(result.lines, expected) << result.errorText << logTail();
    std::vector<std::string> wire = EnableAllOn;
    wire.insert(wire.end(), {"cmd 48 04 ff set 5 255", "cmd 48 05 02 set 6 2"});
    EXPECT_EQ(traceFrom(0, wire.size()), wire);
}

TEST_F(WineX86ScriptClient, JScriptPassesValues)
{
    const RunResult result = runScript("x86.js", "var d = new ActiveXObject(\"Quillon.clsOutputDriver\");\n"
                                                 "WScript.Echo(\"init \" + d.init(\"" +
                                                     app +
                                                     "\", \"Quillon.dll\", null));\n"
                                                     "WScript.Echo(\"enable \" + d.Enable());\n"
                                                     "WScript.Echo(\"set \" + d.SetChannel(\"300\", 17.5));\n"
                                                     "WScript.Echo(\"term \" + d.Term());\n");
    EXPECT_EQ(result.lines, (std::vector<std::string>{"init false", "enable true", "set true", "term false"}))
        << result.errorText << logTail();
    std::vector<std::string> wire = EnableAllOn;
    wire.push_back("cmd 49 2b 12 set 300 18");
    EXPECT_EQ(traceFrom(0, wire.size()), wire);
}

}  // namespace
}  // namespace quillon::wine
