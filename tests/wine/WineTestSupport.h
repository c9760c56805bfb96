// What the Wine tests share: an interface emulator on a pseudo-terminal
// linked as COM<n> of the prefix, with the commands it received, and a host
// run driven line by line.
#pragma once

#include "Emulator.h"
#include "WineEnvironment.h"
#include "e2e/EndToEndScenarios.h"
#include "support/ChannelCases.h"
#include "support/Eventually.h"
#include "support/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillon::wine {

using namespace std::chrono_literals;

using test::count;
using test::EnableAllOff;
using test::EnableAllOn;
using test::eventually;
using test::readFile;

// A test with its own COM number, its own settings (application name) and an
// emulator behind the port.
class WineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUILLON_REQUIRE_WINE();
        // COM1 and COM2 are left to tests that ask for them (the dialog
        // lists COM1..COM9 only).
        static int next = 3;
        com = wantedCom != 0 ? wantedCom : next++;
        app = std::string("QuillonWine") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A parameterised test's name holds a slash.
        std::replace(app.begin(), app.end(), '/', '_');
        emu::EmulatorOptions options;
        options.trace = [this](const std::string& line) {
            std::lock_guard<std::mutex> hold(traceLock_);
            trace_.push_back(line);
            traceTimes_.push_back(std::chrono::steady_clock::now());
        };
        emulator = std::make_unique<emu::Emulator>(options);
        wineEnv().linkComPort(com, emulator->start());
        // Fresh settings, with this test's port.
        wineEnv().regDelete("HKCU\\Software\\" + app);
        wineEnv().regSet(settingsKey(), "ComPort", std::to_string(com));
    }

    void TearDown() override
    {
        host.reset();
        emulator.reset();
    }

    std::string settingsKey() const { return "HKCU\\Software\\" + app + "\\Plugins\\Quillon.dll"; }

    std::vector<std::string> trace() const
    {
        std::lock_guard<std::mutex> hold(traceLock_);
        return trace_;
    }

    // When the emulator first noted `line`, if it did.
    std::optional<std::chrono::steady_clock::time_point> tracedAt(const std::string& line) const
    {
        std::lock_guard<std::mutex> hold(traceLock_);
        const auto found = std::find(trace_.begin(), trace_.end(), line);
        if (found == trace_.end()) {
            return std::nullopt;
        }
        return traceTimes_[static_cast<std::size_t>(found - trace_.begin())];
    }

    // The commands from `from` on, once `count` of them have arrived.
    std::vector<std::string> traceFrom(std::size_t from, std::size_t count) const
    {
        eventually([&] { return trace().size() >= from + count; }, WaitLimit);
        const std::vector<std::string> all = trace();
        if (all.size() < from) {
            return {};
        }
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                        all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + count)));
    }

    // Starts quillon-host.exe and waits until it is ready: it runs no line
    // before it has created the plugin object, so its answer to the first
    // line says so. That start gets its own, longer limit (StartLimit); the
    // calls after it get the usual one.
    void startHost()
    {
        host = wineEnv().startHost();
        host->send("echo ready");
        ASSERT_TRUE(host->expectLine("# ready", StartLimit)) << "quillon-host.exe did not come up; output:\n"
                                                             << host->outputText() << "\nerrors:\n"
                                                             << host->errorText();
    }

    // Sends a script line and waits for its output line.
    void call(const std::string& line, const std::string& printed)
    {
        host->send(line);
        EXPECT_TRUE(host->expectLine(printed)) << "after \"" << line << "\" expected \"" << printed << "\"; output:\n"
                                               << host->outputText() << "\nerrors:\n"
                                               << host->errorText();
    }

    void initAndEnable()
    {
        call("init " + app, "init -> false");
        call("enable", "enable -> true");
        EXPECT_EQ(traceFrom(0, 4), EnableAllOn);
    }

    // The end of the plugin's log, for failure messages.
    static std::string logTail(std::size_t bytes = 3000)
    {
        const std::string log = readFile(wineEnv().pluginFolder() / "Quillon.log");
        return "end of Quillon.log:\n" + log.substr(log.size() > bytes ? log.size() - bytes : 0);
    }

    // The shared scenarios against this test's host, emulator and port.
    test::ScenarioRig scenarioRig()
    {
        test::ScenarioRig rig;
        rig.startHost = [this]() -> test::ChildProcess& {
            startHost();
            return *host;
        };
        rig.emulator = emulator.get();
        rig.trace = [this] { return trace(); };
        rig.init = "init " + app;
        // One log for the whole prefix.
        rig.log = wineEnv().pluginFolder() / "Quillon.log";
        rig.ownLog = false;
        rig.port = com;
        rig.printsBoxes = wineEnv().hasDisplay();
        rig.limit = WaitLimit;
        rig.writeSetting = [this](const std::string& key, const std::string& value) {
            wineEnv().regSet(settingsKey(), key, value);
        };
        rig.readSetting = [this](const std::string& key) { return wineEnv().regValue(settingsKey(), key); };
        return rig;
    }

    // Writes a script into the prefix and runs it with the script host of
    // that bitness (cscript: it prints WScript.Echo's lines).
    static RunResult runScript(const std::string& name, const std::string& text, bool x86 = false)
    {
        const std::filesystem::path folder = wineEnv().prefix() / "drive_c" / "scripts";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / name, std::ios::binary) << text;
        return wineEnv().run(
            {x86 ? "C:\\windows\\syswow64\\cscript.exe" : "cscript", "//nologo", "C:\\scripts\\" + name});
    }

    int finish()
    {
        host->closeInput();
        return host->waitExit();
    }

    int wantedCom = 0;  // set by a fixture's constructor for a fixed COM number
    int com = 0;
    std::string app;
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<ChildProcess> host;

private:
    mutable std::mutex traceLock_;
    std::vector<std::string> trace_;
    std::vector<std::chrono::steady_clock::time_point> traceTimes_;
};

}  // namespace quillon::wine
