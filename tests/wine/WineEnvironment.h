// One Wine installation for the whole test run: a fresh prefix in a
// temporary folder, one wineserver and one X display (Xvfb) shared by every
// Wine call, and the plugin registered once with regsvr32. Tests reach it
// through wineEnv(). When the cross build or Wine is missing, nothing is set
// up and every test skips with the reason.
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

// Wine starts slowly, and more so under load.
inline constexpr std::chrono::seconds WaitLimit{60};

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

struct RunResult {
    int exitCode = -1;
    std::vector<std::string> lines;
    std::string errorText;
};

class WineEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    // Why the tests cannot run here, or nothing.
    const std::optional<std::string>& missing() const { return missing_; }
    // Why setting up the prefix failed, or nothing.
    const std::optional<std::string>& setUpError() const { return setUpError_; }
    bool hasDisplay() const { return !display_.empty(); }

    std::map<std::string, std::string> environment() const;
    // Runs `wine ARGS...` with `input` on standard input, to its end.
    RunResult run(const std::vector<std::string>& args, const std::string& input = {},
                  std::chrono::milliseconds limit = WaitLimit) const;
    // quillon-host.exe --auto-ok with a script on standard input, started
    // for driving line by line.
    std::unique_ptr<ChildProcess> startHost() const;
    RunResult runHost(const std::string& script) const;
    RunResult runProbe(const std::vector<std::string>& args) const;

    // `reg query KEY [/v NAME]`: the value's text, or nothing when absent.
    std::optional<std::string> regValue(const std::string& key, const std::string& name) const;
    bool regKeyExists(const std::string& key) const;
    void regSet(const std::string& key, const std::string& name, const std::string& value,
                const std::string& type = "REG_SZ") const;
    void regDelete(const std::string& key) const;

    // Links the device as COM<n> of the prefix (dosdevices/com<n>).
    void linkComPort(int n, const std::string& device) const;

    const std::filesystem::path& prefix() const { return prefix_; }
    // The folder the plugin was installed to, and so where its log goes.
    std::filesystem::path pluginFolder() const { return prefix_ / "drive_c" / "Plugins"; }
    std::string pluginWindowsPath() const { return "C:\\Plugins\\Quillon.dll"; }

    // The registry as Wine writes it out when its server stops; for
    // searching. Stops the server.
    std::string savedRegistry();

    // Unregisters and checks that nothing is left; used at the end.
    void unregisterAndCheck();

private:
    bool setUpPrefix(std::string& why);
    void startDisplay();

    std::optional<std::string> missing_;
    std::optional<std::string> setUpError_;
    std::unique_ptr<test::TempFolder> root_;
    std::filesystem::path prefix_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t wineserver_ = -1;
    bool registered_ = false;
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
