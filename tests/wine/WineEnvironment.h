// One Wine installation for a suite: a prefix in a temporary folder (a copy
// of the run's template prefix when there is one, else made fresh), one
// wineserver and one X display (Xvfb) shared by every Wine call, and the
// plugin registered once with regsvr32. Tests reach it through wineEnv().
// When the cross build or Wine is missing, nothing is set up and every test
// skips with the reason.
//
// Every program starts through the 64-bit loader: 64-bit programs run
// directly, and it hands 32-bit ones to the 32-bit loader itself. (`wine`
// is the 32-bit loader once 32-bit Wine is installed, and on a machine that
// runs 32-bit programs only through an emulator that is slow.)
#pragma once

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon::wine {

using test::ChildProcess;

// Wine starts slowly, and more so under load: one step of a program that
// runs (a call's answer, a registry query).
inline constexpr std::chrono::seconds WaitLimit{60};
// A Wine program coming up until it can take its first line. On a machine
// that runs 32-bit programs only through an emulator, a 32-bit one beside
// another on a busy machine can take minutes to get there.
inline constexpr std::chrono::seconds StartLimit{600};

// A program under Wine: the longer limit, and a while longer to finish.
inline test::ChildOptions wineOptions(std::optional<std::string> outputFile = std::nullopt)
{
    test::ChildOptions options;
    options.waitLimit = WaitLimit;
    options.quitLimit = std::chrono::seconds(10);
    options.outputFile = std::move(outputFile);
    return options;
}

// The identifiers of the type library (Quillon.idl).
inline constexpr const char* ClassId = "{9FDC76A9-9C0D-4277-BBA9-D3CEEA8BB7FC}";
inline constexpr const char* LibraryId = "{A3D1D32A-7D38-4387-9D6E-A3FA6C2BB1D7}";
inline constexpr const char* InterfaceId = "{FEE9492D-AE7A-4880-8C2D-C901A78E240C}";
inline constexpr const char* ProgId = "Quillon.clsOutputDriver";

// The file that marks a finished template prefix.
inline constexpr const char* TemplateReady = "quillon-template-ready";

// The plugin build a suite tests.
struct WineBuild {
    std::string dll;
    std::string host;
    std::string probe;  // empty: none
    // The 32-bit DLL, registered with the 32-bit regsvr32; the 64-bit one
    // (otherDll) is registered beside it.
    bool x86 = false;
    std::string otherDll;
    // Files the suite needs besides (the installers): missing ones skip it.
    std::vector<std::string> others;
    // The tests install the plugin themselves: the set-up neither copies nor
    // registers it, and the end checks nothing.
    bool testsInstall = false;
};

struct RunResult {
    int exitCode = -1;
    std::vector<std::string> lines;
    std::string errorText;
};

class WineEnvironment : public ::testing::Environment {
public:
    void configure(WineBuild build) { build_ = std::move(build); }
    const WineBuild& build() const { return build_; }

    // Makes the run's template prefix in `folder` (replacing what is there);
    // the suites copy it. Returns the process's exit code.
    int makeTemplate(const std::filesystem::path& folder);

    void SetUp() override;
    void TearDown() override;

    // Why the tests cannot run here, or nothing.
    const std::optional<std::string>& missing() const { return missing_; }
    // Why setting up the prefix failed, or nothing.
    const std::optional<std::string>& setUpError() const { return setUpError_; }
    bool hasDisplay() const { return !display_.empty(); }

    std::map<std::string, std::string> environment() const;
    // Runs `wine64 ARGS...` with `input` on standard input, to its end: the
    // program's start and a short job, so StartLimit unless told.
    RunResult run(const std::vector<std::string>& args, const std::string& input = {},
                  std::chrono::milliseconds limit = StartLimit) const;
    // quillon-host.exe --auto-ok with a script on standard input, started
    // for driving line by line; ready once it has created the plugin object
    // (see WineTest::startHost).
    std::unique_ptr<ChildProcess> startHost() const;
    // `wine64 ARGS...`, started for driving line by line.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) const;
    RunResult runHost(const std::string& script) const;
    RunResult runProbe(const std::vector<std::string>& args) const;

    // `reg query KEY /v NAME` (an empty name: the default value): the
    // value's text, or nothing when absent. `view`: "/reg:32" or "/reg:64"
    // for that view of the registry (the 64-bit one when not given).
    std::optional<std::string> regValue(const std::string& key, const std::string& name,
                                        const std::string& view = {}) const;
    bool regKeyExists(const std::string& key, const std::string& view = {}) const;
    void regSet(const std::string& key, const std::string& name, const std::string& value,
                const std::string& type = "REG_SZ") const;
    void regDelete(const std::string& key, const std::string& view = {}) const;

    // Links the device as COM<n> of the prefix (dosdevices/com<n>).
    void linkComPort(int n, const std::string& device) const;

    const std::filesystem::path& prefix() const { return prefix_; }
    // The folder the plugin was installed to, and so where its log goes.
    std::filesystem::path pluginFolder() const { return prefix_ / "drive_c" / "Plugins"; }
    std::string pluginWindowsPath() const { return "C:\\Plugins\\Quillon.dll"; }
    // The x86 suite's 64-bit DLL, registered beside the 32-bit one.
    std::string otherPluginWindowsPath() const { return "C:\\Plugins64\\Quillon.dll"; }
    // regsvr32 of the plugin's bitness, and of the other one.
    std::string regsvr32() const { return regsvr32(build_.x86); }
    static std::string regsvr32(bool x86)
    {
        return x86 ? "C:\\windows\\syswow64\\regsvr32.exe" : "C:\\windows\\system32\\regsvr32.exe";
    }

    // The registry as Wine writes it out when its server stops; for
    // searching. Stops the server.
    std::string savedRegistry();

    // Unregisters (the x86 suite: the 32-bit DLL first, checking that the
    // 64-bit one is untouched) and checks that nothing is left; at the end.
    void unregisterAndCheck();
    void unregister(const std::string& windowsPath, bool x86);
    // Registers with the regsvr32 of that bitness and copies the class to
    // HKEY_LOCAL_MACHINE in that bitness's view (see copyClassKeys).
    bool registerPlugin(const std::string& windowsPath, bool x86, std::string& why);
    // Wine 8 does not merge HKEY_CURRENT_USER\Software\Classes into
    // HKEY_CLASSES_ROOT, so a per-user registration is invisible to
    // CoCreateInstance there: the tests copy the class and the ProgID below
    // HKEY_LOCAL_MACHINE in that bitness's view (their own step; the plugin
    // and its installers write only per-user keys), and remove the copies.
    void copyClassKeys(bool x86) const;
    void removeClassCopies(bool x86) const;
    // No class, ProgID, type-library or interface key in either hive or view,
    // and no trace of their identifiers in the registry Wine writes out (which
    // stops the server).
    void expectNothingRegistered();

    // Why 32-bit programs cannot run here, or nothing.
    std::optional<std::string> x86Missing() const;

private:
    std::optional<std::string> whyMissing() const;
    bool setUpPrefix(std::string& why);
    bool copyTemplate(std::string& why);
    bool bootPrefix(std::string& why);
    void startDisplay();
    void startServer();

    WineBuild build_;
    std::optional<std::string> missing_;
    std::optional<std::string> setUpError_;
    std::unique_ptr<test::TempFolder> root_;
    std::filesystem::path prefix_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t wineserver_ = -1;
    bool registered_ = false;
    bool otherRegistered_ = false;
};

WineEnvironment& wineEnv();

// At the start of every test: skips with the reason when Wine is missing.
#define QUILLON_REQUIRE_WINE()                                                                                         \
    do {                                                                                                               \
        if (::quillon::wine::wineEnv().missing()) {                                                                    \
            GTEST_SKIP() << *::quillon::wine::wineEnv().missing();                                                     \
        }                                                                                                              \
        if (::quillon::wine::wineEnv().setUpError()) {                                                                 \
            FAIL() << *::quillon::wine::wineEnv().setUpError();                                                        \
        }                                                                                                              \
    } while (false)

}  // namespace quillon::wine
