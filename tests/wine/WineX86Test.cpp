// The 32-bit plugin for 32-bit hosts, beside the 64-bit one in a 64-bit
// prefix: what differs by bitness. Both DLLs are registered (each with its
// own regsvr32), the 32-bit quillon-host.exe and the 32-bit script host
// create the class by its ProgID and get the 32-bit DLL. The end of the run
// unregisters the 32-bit DLL first and checks that the 64-bit one is left
// as it was (WineEnvironment::unregisterAndCheck).
//
// On a machine that runs 32-bit programs only through an emulator every
// 32-bit process takes long, so the scenarios share their processes.
#include "WineTestSupport.h"

#include <fstream>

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

// Each bitness's view holds its own class; the ProgID and the type library
// are shared, the library with one entry per bitness. Unregistering the
// 64-bit DLL leaves the 32-bit one as it was. (Everything here is read with
// the 64-bit reg.exe, which reads either view.)
TEST(WineX86Registration, BothBitnessesSideBySideAndRemovingOneLeavesTheOther)
{
    QUILLON_REQUIRE_WINE();
    const std::string x86 = wineEnv().pluginWindowsPath();
    const std::string x64 = wineEnv().otherPluginWindowsPath();
    const auto inView = [](const std::string& view, const std::string& name = "") {
        return wineEnv().regValue(ClassKey + "\\InprocServer32", name, view).value_or("<absent>");
    };
    const auto check32BitLeft = [&](const char* when) {
        EXPECT_EQ(inView("/reg:32"), x86) << when;
        EXPECT_EQ(inView("/reg:32", "ThreadingModel"), "Apartment") << when;
        EXPECT_EQ(wineEnv().regValue(ClassKey + "\\ProgID", "", "/reg:32").value_or("<absent>"), ProgId) << when;
        EXPECT_EQ(wineEnv().regValue(Classes + ProgId + "\\CLSID", "").value_or("<absent>"), ClassId) << when;
        EXPECT_EQ(libraryEntry("win32"), x86) << when;
    };
    check32BitLeft("both registered");
    EXPECT_EQ(inView("/reg:64"), x64);
    EXPECT_EQ(libraryEntry("win64"), x64);

    wineEnv().unregister(x64, false);
    EXPECT_EQ(inView("/reg:64"), "<absent>");
    EXPECT_EQ(libraryEntry("win64"), "<absent>");
    check32BitLeft("after the 64-bit DLL was unregistered");

    // Back as it was, for the end of the run.
    const RunResult again = wineEnv().run({WineEnvironment::regsvr32(false), "/s", x64});
    ASSERT_EQ(again.exitCode, 0) << again.errorText;
    wineEnv().run(
        {"reg", "copy", ClassKey, std::string("HKLM\\Software\\Classes\\CLSID\\") + ClassId, "/s", "/f", "/reg:64"});
    EXPECT_EQ(inView("/reg:64"), x64);
    check32BitLeft("after the 64-bit DLL was registered again");
}

class WineX86EndToEnd : public WineTest {};

// One session of the 32-bit quillon-host.exe: creation by ProgID, Enable's
// bytes, values with the clamped value written back, the configuration
// window's read-outs, DMX-In to the helper.
TEST_F(WineX86EndToEnd, ThePluginInAThirtyTwoBitHost)
{
    emulator->setLoopback(false);
    startHost();
    call("name", "name -> Quillon - USB DMX Interface");
    initAndEnable();
    std::vector<std::string> expected = EnableAllOn;
    for (const test::ChannelCase& c : test::ChannelCases) {
        call(c.line, c.printed);
        expected.insert(expected.end(), c.wire.begin(), c.wire.end());
    }
    call("set 1 1", "set -> true 1");
    expected.push_back("cmd 48 00 01 set 1 1");
    EXPECT_EQ(traceFrom(0, expected.size()), expected);

    if (wineEnv().hasDisplay()) {
        host->send("configure");
        const auto readOut = [&](const std::string& control, const std::string& text) {
            call("dialog await " + control + " \"" + text + "\" 60000", "dialog " + control + " = " + text);
        };
        readOut("cmbCOM", "COM" + std::to_string(com));
        readOut("lblInterfaceVersion", "Version 1.2 - Quillon Emulator");
        readOut("lblHighestChannel", "No DMX in");
        ASSERT_TRUE(emulator->setDmxIn(300, 7));
        readOut("lblHighestChannel", "300");
        readOut("lblRefreshRate", "44 Hz");
        readOut("lblLastStartCode", "0");
        call("dialog close", "dialog -> ok");
        ASSERT_TRUE(host->expectLine("configure -> false")) << host->outputText();
    }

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
    // What came in while the window was open goes first.
    const std::vector<std::string> sent = {"dmxin 1 10", "dmxin 2 20", "dmxin 1 11", "dmxin 300 9", "dmxin 512 255"};
    ASSERT_GE(dmxin.size(), sent.size());
    EXPECT_EQ(std::vector<std::string>(dmxin.end() - static_cast<std::ptrdiff_t>(sent.size()), dmxin.end()), sent);

    call("term", "term -> false");
    EXPECT_EQ(finish(), 0) << host->errorText();
}

// The 32-bit DLL reads the settings another program wrote and writes them
// back in its own form.
TEST_F(WineX86EndToEnd, SettingsAreReadAndWrittenBack)
{
    emulator->setLoopback(false);
    wineEnv().regSet(settingsKey(), "DMXOutActive", "0");
    const RunResult run = wineEnv().runHost("init " + app + "\nenable\nterm\n");
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    EXPECT_EQ(run.lines, (std::vector<std::string>{"init -> false", "enable -> true", "term -> false"}));
    EXPECT_EQ(traceFrom(0, 4),
              (std::vector<std::string>{"cmd 26 nop", "cmd 22 reset", "cmd 46 tx off", "cmd 64 rx on"}))
        << logTail();
    EXPECT_EQ(wineEnv().regValue(settingsKey(), "ComPort").value_or("<absent>"), std::to_string(com));
    EXPECT_EQ(wineEnv().regValue(settingsKey(), "DMXOutActive").value_or("<absent>"), "False");
    EXPECT_EQ(wineEnv().regValue(settingsKey(), "DMXInActive").value_or("<absent>"), "True");
}

// VBScript and JScript run by the 32-bit script host.
class WineX86ScriptClient : public WineTest {
protected:
    RunResult runScript(const std::string& name, const std::string& text)
    {
        const std::filesystem::path folder = wineEnv().prefix() / "drive_c" / "scripts";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / name, std::ios::binary) << text;
        return wineEnv().run({"C:\\windows\\syswow64\\cscript.exe", "//nologo", "C:\\scripts\\" + name}, {}, 600s);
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
