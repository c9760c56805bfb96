// The per-user installers as a user meets them: msiexec installs the MSI
// quietly into the user's own programs folder, a script client creates the
// plugin by its ProgID and drives the interface, a newer build installed over
// it replaces it, and uninstalling leaves no file and no key. Nothing else
// in this suite's prefix registers the plugin (WineBuild::testsInstall).
//
// msiexec writes the class and the ProgID below HKEY_CURRENT_USER only; as
// after regsvr32, the test copies them below HKEY_LOCAL_MACHINE for Wine's
// CoCreateInstance (WineEnvironment::copyClassKeys) and removes the copies
// before uninstalling.
#include "WineTestSupport.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace quillon::wine {
namespace {

namespace fs = std::filesystem;

// One bitness's package: the file msiexec gets, where it installs, and the
// script host that loads the DLL of that bitness.
struct Package {
    std::string msi;
    std::string bitness;  // x64 or x86: the folder below Programs\Quillon
    std::string upgradeCode;
    bool x86 = false;
};

const Package X64{QUILLON_WIN32_MSI, "x64", QUILLON_UPGRADE_CODE_X64, false};
const Package X64Next{QUILLON_WIN32_NEXT_MSI, "x64", QUILLON_UPGRADE_CODE_X64, false};
const Package X86{QUILLON_WIN32_X86_MSI, "x86", QUILLON_UPGRADE_CODE_X86, true};

const std::string Classes = "HKCU\\Software\\Classes\\";
const std::string LibraryKey = Classes + "TypeLib\\" + LibraryId + "\\1.0";
const std::string InterfaceKey = Classes + "Interface\\" + InterfaceId;
// The standard marshaller of automation interfaces (dual ones included).
const std::string AutomationMarshaller = "{00020424-0000-0000-C000-000000000046}";

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class WineInstaller : public WineTest {
protected:
    void SetUp() override
    {
        WineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        emulator->setLoopback(false);
    }

    // The Wine user's profile (C:\users\<name>), found in the prefix.
    static std::string userName()
    {
        for (const fs::directory_entry& entry : fs::directory_iterator(wineEnv().prefix() / "drive_c" / "users")) {
            if (entry.path().filename() != "Public" && fs::is_directory(entry.path() / "AppData")) {
                return entry.path().filename().string();
            }
        }
        return "<no user profile>";
    }
    static fs::path programsFolder()
    {
        return wineEnv().prefix() / "drive_c" / "users" / userName() / "AppData" / "Local" / "Programs";
    }
    static fs::path installFolder(const Package& package) { return programsFolder() / "Quillon" / package.bitness; }
    static std::string installedDll(const Package& package)
    {
        return "C:\\users\\" + userName() + "\\AppData\\Local\\Programs\\Quillon\\" + package.bitness + "\\Quillon.dll";
    }

    // msiexec ACTION PACKAGE /qn, the package copied into the prefix.
    static RunResult msiexec(const std::string& action, const Package& package)
    {
        const fs::path folder = wineEnv().prefix() / "drive_c" / "packages";
        fs::create_directories(folder);
        const std::string name = fs::path(package.msi).filename().string();
        fs::copy_file(package.msi, folder / name, fs::copy_options::overwrite_existing);
        return wineEnv().run({"msiexec", action, "C:\\packages\\" + name, "/qn"}, {}, StartLimit);
    }

    // The versions Windows Installer lists under the package's upgrade code,
    // one line each.
    static std::vector<std::string> installedVersions(const Package& package)
    {
        return runScript("products.js",
                         "var installer = new ActiveXObject(\"WindowsInstaller.Installer\");\n"
                         "var products = installer.RelatedProducts(\"" +
                             package.upgradeCode +
                             "\");\n"
                             "for (var i = 0; i < products.Count; ++i) {\n"
                             "  WScript.Echo(installer.ProductInfo(products.Item(i), \"VersionString\"));\n"
                             "}\n")
            .lines;
    }

    // The keys DllRegisterServer and RegisterTypeLibForUser write, as the
    // package must have written them for the DLL at `dll`.
    void expectRegistered(const Package& package)
    {
        const std::string dll = installedDll(package);
        const std::string classKey = Classes + "CLSID\\" + ClassId;
        struct Value {
            std::string key;
            std::string name;
            std::string expected;
            std::string view;  // empty: the package's own
        };
        const std::string own = package.x86 ? "/reg:32" : "/reg:64";
        std::vector<Value> values = {
            {classKey, "", ProgId, {}},
            {classKey + "\\InprocServer32", "", dll, {}},
            {classKey + "\\InprocServer32", "ThreadingModel", "Apartment", {}},
            {classKey + "\\ProgID", "", ProgId, {}},
            {classKey + "\\TypeLib", "", LibraryId, {}},
            {classKey + "\\VERSION", "", "1.0", {}},
            {Classes + ProgId, "", ProgId, {}},
            {Classes + ProgId + "\\CLSID", "", ClassId, {}},
            {LibraryKey, "", "Quillon - USB DMX Interface", {}},
            {LibraryKey + "\\FLAGS", "", "8", {}},
            // The folder both bitnesses' folders are in (see SharedLibrary).
            {LibraryKey + "\\HELPDIR", "", dll.substr(0, dll.rfind('\\', dll.rfind('\\') - 1) + 1), {}},
            {LibraryKey + "\\0\\" + (package.x86 ? "win32" : "win64"), "", dll, {}},
        };
        // The interface: in the 32-bit view always, and a 64-bit
        // registration writes it in the 64-bit view too.
        std::vector<std::string> interfaceViews = {"/reg:32"};
        if (!package.x86) {
            interfaceViews.push_back("/reg:64");
        }
        for (const std::string& view : interfaceViews) {
            values.insert(values.end(), {
                                            {InterfaceKey, "", "_clsOutputDriver", view},
                                            {InterfaceKey + "\\ProxyStubClsid", "", AutomationMarshaller, view},
                                            {InterfaceKey + "\\ProxyStubClsid32", "", AutomationMarshaller, view},
                                            {InterfaceKey + "\\TypeLib", "", LibraryId, view},
                                            {InterfaceKey + "\\TypeLib", "Version", "1.0", view},
                                        });
        }
        for (const Value& value : values) {
            const std::string view = value.view.empty() ? own : value.view;
            EXPECT_EQ(lower(wineEnv().regValue(value.key, value.name, view).value_or("<absent>")),
                      lower(value.expected))
                << value.key << " " << (value.name.empty() ? "(Default)" : value.name) << " (" << view << ")";
        }
    }

    // A script client of the package's bitness: the version of the installed
    // file, then the plugin created by its ProgID, Enable, two values
    // (`value` and one more, 0..254, each new to the interface) and Term,
    // which saves the settings. Checks what it printed and what reached
    // the wire.
    void runClient(const Package& package, const std::string& version, int value)
    {
        const std::size_t from = trace().size();
        std::string dll = installedDll(package);
        std::string escaped;
        for (const char c : dll) {
            escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
        const RunResult result = runScript("client.js",
                                           "var files = new ActiveXObject(\"Scripting.FileSystemObject\");\n"
                                           "WScript.Echo(\"file \" + files.GetFileVersion(\"" +
                                               escaped +
                                               "\"));\n"
                                               "var d = new ActiveXObject(\"Quillon.clsOutputDriver\");\n"
                                               "WScript.Echo(\"init \" + d.init(\"" +
                                               app +
                                               "\", \"Quillon.dll\", null));\n"
                                               "WScript.Echo(\"enable \" + d.Enable());\n"
                                               "WScript.Echo(\"set \" + d.SetChannel(5, " +
                                               std::to_string(value) +
                                               "));\n"
                                               "WScript.Echo(\"set \" + d.SetChannel(300, " +
                                               std::to_string(value + 1) +
                                               "));\n"
                                               "WScript.Echo(\"term \" + d.Term());\n",
                                           package.x86);
        const std::vector<std::string> printed = {
            "file " + version + ".0", "init false", "enable true", "set true", "set true", "term false"};
        EXPECT_EQ(result.lines, printed) << result.errorText << logTail(installFolder(package) / "Quillon.log");
        std::vector<std::string> wire = EnableAllOn;
        char sets[2][48];
        std::snprintf(sets[0], sizeof sets[0], "cmd 48 04 %02x set 5 %d", value, value);
        std::snprintf(sets[1], sizeof sets[1], "cmd 49 2b %02x set 300 %d", value + 1, value + 1);
        wire.insert(wire.end(), {sets[0], sets[1]});
        EXPECT_EQ(traceFrom(from, wire.size()), wire);
        EXPECT_EQ(trace().size(), from + wire.size()) << "Term sends nothing";
        // The folder is the user's: the log is beside the DLL.
        EXPECT_TRUE(fs::exists(installFolder(package) / "Quillon.log"));
        // Term saved the settings.
        EXPECT_EQ(wineEnv().regValue(settingsKey(), "DMXOutActive").value_or("<absent>"), "True");
        EXPECT_EQ(wineEnv().regValue(settingsKey(), "DMXInActive").value_or("<absent>"), "True");
    }

    void uninstallAndCheck(const Package& package)
    {
        wineEnv().removeClassCopies(package.x86);
        const RunResult removed = msiexec("/x", package);
        ASSERT_EQ(removed.exitCode, 0) << removed.errorText;
        EXPECT_FALSE(fs::exists(programsFolder() / "Quillon")) << "files are left in " << programsFolder();
        EXPECT_EQ(installedVersions(package), std::vector<std::string>{});
        // The host's settings are the user's, and stay.
        EXPECT_EQ(wineEnv().regValue(settingsKey(), "ComPort").value_or("<absent>"), std::to_string(com));
        wineEnv().regDelete("HKCU\\Software\\" + app);
        wineEnv().expectNothingRegistered();
    }

    // What one package's components hold, by component GUID: the component's
    // folder and attributes, and every registry value and folder removal in it,
    // one line each, sorted. Read with the installer's own database calls.
    static std::map<std::string, std::vector<std::string>> componentsOf(const Package& package)
    {
        const fs::path folder = wineEnv().prefix() / "drive_c" / "packages";
        fs::create_directories(folder);
        const std::string name = fs::path(package.msi).filename().string();
        fs::copy_file(package.msi, folder / name, fs::copy_options::overwrite_existing);
        const RunResult read = runScript(
            "components.js",
            "var installer = new ActiveXObject(\"WindowsInstaller.Installer\");\n"
            "var db = installer.OpenDatabase(\"C:\\\\packages\\\\" +
                name +
                "\", 0);\n"
                "function rows(sql, n, what) {\n"
                "  var view = db.OpenView(sql); view.Execute();\n"
                "  for (var r = view.Fetch(); r != null; r = view.Fetch()) {\n"
                "    var parts = [];\n"
                "    for (var i = 2; i <= n; ++i) parts.push(r.StringData(i));\n"
                "    WScript.Echo(r.StringData(1) + \" \" + what + \" \" + parts.join(\"|\"));\n"
                "  }\n"
                "  view.Close();\n"
                "}\n"
                "rows(\"SELECT `ComponentId`, `Directory_`, `Attributes`, `Condition` FROM `Component`\", 4, "
                "\"component\");\n"
                "rows(\"SELECT `Component`.`ComponentId`, `Registry`.`Root`, `Registry`.`Key`, `Registry`.`Name`, "
                "`Registry`.`Value` FROM `Registry`, `Component` WHERE `Registry`.`Component_` = "
                "`Component`.`Component`\", 5, \"registry\");\n"
                "rows(\"SELECT `Component`.`ComponentId`, `RemoveFile`.`FileName`, `RemoveFile`.`DirProperty`, "
                "`RemoveFile`.`InstallMode` FROM `RemoveFile`, `Component` WHERE `RemoveFile`.`Component_` = "
                "`Component`.`Component`\", 4, \"removes\");\n");
        EXPECT_EQ(read.exitCode, 0) << read.errorText;
        std::map<std::string, std::vector<std::string>> components;
        for (const std::string& line : read.lines) {
            const std::size_t space = line.find(' ');
            components[line.substr(0, space)].push_back(line.substr(space + 1));
        }
        for (auto& [guid, lines] : components) {
            std::sort(lines.begin(), lines.end());
        }
        return components;
    }

    static std::string logTail(const fs::path& log)
    {
        const std::string text = readFile(log);
        return "\nend of " + log.string() + ":\n" + text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    }
};

// The x64 package: installed, used, replaced by the next version (the same
// sources, the patch number one higher), used again and removed.
TEST_F(WineInstaller, X64InstallsUpgradesAndUninstallsCleanly)
{
    {
        SCOPED_TRACE("install " QUILLON_VERSION_TEXT);
        const RunResult installed = msiexec("/i", X64);
        ASSERT_EQ(installed.exitCode, 0) << installed.errorText;
        expectRegistered(X64);
        EXPECT_EQ(installedVersions(X64), std::vector<std::string>{QUILLON_VERSION_TEXT});
        wineEnv().copyClassKeys(false);
        runClient(X64, QUILLON_VERSION_TEXT, 200);
    }
    {
        SCOPED_TRACE("upgrade to " QUILLON_NEXT_VERSION_TEXT);
        const RunResult upgraded = msiexec("/i", X64Next);
        ASSERT_EQ(upgraded.exitCode, 0) << upgraded.errorText;
        EXPECT_EQ(installedVersions(X64), std::vector<std::string>{QUILLON_NEXT_VERSION_TEXT}) << "one installation";
        EXPECT_EQ(readFile(installFolder(X64) / "Quillon.dll"), readFile(QUILLON_WIN32_NEXT_DLL))
            << "the newer build's file";
        // (The log stays on Windows, where the older version's removal runs
        // with UPGRADINGPRODUCTCODE set; Wine 8's msi does not set it.)
        expectRegistered(X64);
        EXPECT_EQ(wineEnv().regValue(settingsKey(), "DMXOutActive").value_or("<absent>"), "True")
            << "the saved settings";
        wineEnv().copyClassKeys(false);
        runClient(X64, QUILLON_NEXT_VERSION_TEXT, 100);
    }
    {
        SCOPED_TRACE("uninstall");
        uninstallAndCheck(X64Next);
    }
}

// Windows Installer keeps one copy of a component both packages hold, the
// first one installed: what it holds must not depend on which that was
// (nor may a component be 64-bit in one and 32-bit in the other).
TEST_F(WineInstaller, ComponentsBothPackagesHoldAreTheSameInBoth)
{
    if (!fs::exists(X86.msi)) {
        GTEST_SKIP() << "no x86 package: " << X86.msi;
    }
    const std::map<std::string, std::vector<std::string>> x64 = componentsOf(X64);
    const std::map<std::string, std::vector<std::string>> x86 = componentsOf(X86);
    ASSERT_FALSE(x64.empty());
    ASSERT_FALSE(x86.empty());
    int shared = 0;
    for (const auto& [guid, lines] : x64) {
        const auto other = x86.find(guid);
        if (other == x86.end()) {
            continue;
        }
        ++shared;
        EXPECT_EQ(lines, other->second) << "component " << guid;
    }
    // The ProgID, the type library's version key, the 32-bit interface.
    EXPECT_EQ(shared, 3);
}

// quillon-host.exe says the version of the build, as the DLL's resource does
// (checked through the installed file above).
TEST(WineInstallerHost, SaysTheVersion)
{
    QUILLON_REQUIRE_WINE();
    const RunResult version = wineEnv().run({QUILLON_WIN32_HOST, "--version"});
    EXPECT_EQ(version.exitCode, 0) << version.errorText;
    EXPECT_EQ(version.lines, std::vector<std::string>{"quillon-host " QUILLON_VERSION_TEXT});
}

// The x86 package for 32-bit hosts: one round (through an emulator every
// 32-bit process takes long).
TEST_F(WineInstaller, X86InstallsAndUninstallsCleanly)
{
    if (const std::optional<std::string> missing = wineEnv().x86Missing()) {
        GTEST_SKIP() << *missing;
    }
    const RunResult installed = msiexec("/i", X86);
    ASSERT_EQ(installed.exitCode, 0) << installed.errorText;
    expectRegistered(X86);
    wineEnv().copyClassKeys(true);
    runClient(X86, QUILLON_VERSION_TEXT, 200);
    uninstallAndCheck(X86);
}

}  // namespace
}  // namespace quillon::wine
