// The Windows settings store under Wine: a host title longer than a registry
// key name can be is shortened with a stable hash, and the settings save and
// read back under it; numbers another program stored read as settings and
// stay numbers.
#include "WineTestSupport.h"

#include "settings/NameHash.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace quillon::wine {
namespace {

// How a .reg file writes a REG_DWORD.
std::string dwordText(unsigned long n)
{
    char text[24];
    std::snprintf(text, sizeof text, "dword:%08lx", n);
    return text;
}

// A number's bytes as a .reg file writes them: little-endian, "05,00,...".
std::string hexBytes(unsigned long long n, int width)
{
    std::string text;
    for (int i = 0; i < width; ++i, n >>= 8) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02llx", n & 0xFF);
        if (i != 0) {
            text += ',';
        }
        text += byte;
    }
    return text;
}

class WineSettings : public WineTest {
protected:
    // A value as `reg export` writes it: "dword:00000005", "\"True\"",
    // "hex(b):05,00,00,00,00,00,00,00" (reg query shows no REG_QWORD's data).
    std::string stored(const std::string& name) const
    {
        const std::filesystem::path file = wineEnv().prefix() / "drive_c" / "quillon-export.reg";
        const RunResult result = wineEnv().run({"reg", "export", settingsKey(), "C:\\quillon-export.reg", "/y"});
        EXPECT_EQ(result.exitCode, 0) << "reg export: " << result.errorText;
        // UTF-16 of plain ASCII: the bytes without their zeros.
        std::string text = readFile(file);
        std::erase(text, '\0');
        std::istringstream lines(text);
        const std::string start = "\"" + name + "\"=";
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(start, 0) == 0) {
                return line.substr(start.size(), line.find_last_not_of('\r') + 1 - start.size());
            }
        }
        return "<absent>";
    }

    // Stores a value as a .reg file gives it ("hex(4):05,00": a REG_DWORD of
    // two bytes, which reg add cannot make), imported with `reg import`.
    void importValue(const std::string& name, const std::string& data) const
    {
        const std::filesystem::path file = wineEnv().prefix() / "drive_c" / "quillon-settings.reg";
        std::ofstream(file, std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER" << settingsKey().substr(4) << "]\r\n\""
            << name << "\"=" << data << "\r\n";
        const RunResult result = wineEnv().run({"reg", "import", "C:\\quillon-settings.reg"});
        EXPECT_EQ(result.exitCode, 0) << "reg import " << name << "=" << data << ": " << result.errorText;
    }

    // Fresh settings with this test's port, then the one value under test.
    void storeOnly(const std::string& name, const std::string& type, const std::string& data) const
    {
        wineEnv().regDelete("HKCU\\Software\\" + app);
        wineEnv().regSet(settingsKey(), "ComPort", std::to_string(com));
        if (type.rfind("hex", 0) == 0) {
            importValue(name, type + ":" + data);
        } else {
            wineEnv().regSet(settingsKey(), name, data, type);
        }
    }
};

TEST_F(WineSettings, TitleLongerThanAKeyNameSavesUnderItsShortenedName)
{
    const std::string title = "Velomar " + std::to_string(com) + " " + std::string(300, 'v');
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llX", static_cast<unsigned long long>(stableNameHash(title)));
    const std::string key = "HKCU\\Software\\" + title.substr(0, 200) + "%~" + hash;

    RunResult run = wineEnv().runHost("init \"" + title + "\"\nterm\n");
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    EXPECT_EQ(run.lines, (std::vector<std::string>{"init -> false", "term -> false"})) << run.errorText;
    EXPECT_EQ(wineEnv().regValue(key + "\\Plugins\\Quillon.dll", "DMXOutActive").value_or("<absent>"), "True");

    // The next init reads from the same key: a flag turned off there stays off.
    wineEnv().regSet(key + "\\Plugins\\Quillon.dll", "DMXOutActive", "False");
    run = wineEnv().runHost("init \"" + title + "\"\nterm\n");
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    EXPECT_EQ(wineEnv().regValue(key + "\\Plugins\\Quillon.dll", "DMXOutActive").value_or("<absent>"), "False");
    wineEnv().regDelete(key);
}

// A setting an administrator's script stored as a number is read as that
// number, and Term saves it back as a number of the same type: the port the
// user chose is the one opened and is still there, as the script wrote it.
TEST_F(WineSettings, NumbersAnotherProgramStoredAreReadAndStayNumbers)
{
    struct Case {
        std::string name;
        std::string type;  // reg add's type, or a .reg file's hex(<type>)
        std::string data;
        std::vector<std::string> wire;  // what Enable sends
        std::string after;              // as reg export writes it after Term
    };
    const std::vector<std::string> outOffInOn = {"cmd 26 nop", "cmd 22 reset", "cmd 46 tx off", "cmd 64 rx on"};
    const Case cases[] = {
        {"ComPort", "REG_DWORD", std::to_string(com), EnableAllOn, dwordText(com)},
        {"ComPort", "hex(b)", hexBytes(com, 8), EnableAllOn, "hex(b):" + hexBytes(com, 8)},
        // Term saves a flag as its word, which is no number: a text again.
        {"DMXOutActive", "REG_DWORD", "0", outOffInOn, "\"False\""},
    };
    emulator->setLoopback(false);
    std::size_t sent = 0;
    for (const Case& c : cases) {
        storeOnly(c.name, c.type, c.data);
        const RunResult run = wineEnv().runHost("init " + app + "\nenable\nterm\n");
        ASSERT_EQ(run.exitCode, 0) << run.errorText;
        EXPECT_EQ(run.lines, (std::vector<std::string>{"init -> false", "enable -> true", "term -> false"}))
            << c.name << " " << c.type << " " << c.data;
        EXPECT_EQ(traceFrom(sent, c.wire.size()), c.wire) << c.name << " " << c.type << " " << c.data << "\n"
                                                          << logTail();
        sent = trace().size();
        EXPECT_EQ(stored(c.name), c.after) << c.name << " " << c.type << " " << c.data;
    }
}

// A value that is no text and no well-formed number fails init with a type
// mismatch that says so; Term then saves the setting in use (COM1), as a
// number where a number was stored.
TEST_F(WineSettings, ValuesThatAreNoSettingFailInitAndTermReplacesThem)
{
    struct Case {
        std::string type;
        std::string data;
        std::string error;
        std::string after;
    };
    const std::string where = "under HKEY_CURRENT_USER\\Software\\" + app + "\\Plugins\\Quillon.dll";
    const Case cases[] = {
        {"REG_BINARY", "05000000", "setting \"ComPort\" " + where + " is not a text or a number", "\"1\""},
        {"REG_MULTI_SZ", "5", "setting \"ComPort\" " + where + " is not a text or a number", "\"1\""},
        {"hex(4)", "05,00", "setting \"ComPort\" " + where + " is a malformed number (2 bytes)", dwordText(1)},
        {"hex(4)", "05,00,00,00,00,00,00,00", "setting \"ComPort\" " + where + " is a malformed number (8 bytes)",
         dwordText(1)},
        {"hex(b)", "05,00,00,00", "setting \"ComPort\" " + where + " is a malformed number (4 bytes)",
         "hex(b):" + hexBytes(1, 8)},
        // Unsigned, as stored: no negative port.
        {"REG_DWORD", "4294967295", "setting \"ComPort\" holds \"4294967295\", which is not a valid value",
         dwordText(1)},
    };
    for (const Case& c : cases) {
        storeOnly("ComPort", c.type, c.data);
        const RunResult run = wineEnv().runHost("init " + app + "\nterm\n");
        ASSERT_EQ(run.exitCode, 0) << run.errorText;
        EXPECT_EQ(run.lines, (std::vector<std::string>{"init -> error: Type mismatch: " + c.error, "term -> false"}))
            << c.type << " " << c.data;
        EXPECT_EQ(stored("ComPort"), c.after) << c.type << " " << c.data;
    }
}

}  // namespace
}  // namespace quillon::wine
