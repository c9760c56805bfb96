// The end-to-end scenarios both plugin files run: Quillon.so under
// quillon-host, Quillon.dll (64-bit and 32-bit) under quillon-host.exe in
// Wine. Each is written once, as a table: the script lines, what the host
// prints for each and what reaches the interface after it, then what the
// interface and the host hold at the end. A platform's tests hand the runner
// a rig: how to start its host and where its emulator, trace and log are.
#pragma once

#include "support/ChildProcess.h"

#include "Emulator.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quillon::test {

struct ScenarioStep {
    // The script line ("init" becomes the rig's own init line) and the line
    // the host prints for it.
    std::string line;
    std::string printed;
    // The commands the interface receives after the line, in this order.
    std::vector<std::string> wire;
    // DMX-In values the interface sends before the line.
    std::vector<std::pair<int, int>> dmxIn = {};
};

struct Scenario {
    std::string name;
    bool loopback;
    std::vector<ScenarioStep> steps;
    // After the steps: channel values the interface holds, whether both of
    // its directions are switched on, the host's "dmxin" lines (all of them,
    // in order; one information box each where the host prints boxes), and
    // lines the plugin's log holds ("%port%" is the rig's COM number).
    std::vector<std::pair<int, int>> universe;
    bool switchedOn;
    std::vector<std::string> dmxInLines;
    std::vector<std::string> logLines;
    // Settings stored before the first run, and what each run leaves saved
    // ("%port%" is the rig's COM number). The steps run this many times,
    // each in a host of its own; the wire goes on from run to run.
    std::vector<std::pair<std::string, std::string>> settings = {};
    std::vector<std::pair<std::string, std::string>> saved = {};
    int runs = 1;
};

// gtest names a parameterised case by this.
inline std::ostream& operator<<(std::ostream& out, const Scenario& scenario) { return out << scenario.name; }

extern const std::vector<Scenario> EndToEndScenarios;

// What a scenario runs against.
struct ScenarioRig {
    // Starts the host with the plugin, ready for its first line.
    std::function<ChildProcess&()> startHost;
    emu::Emulator* emulator = nullptr;
    // The commands the emulator has traced so far.
    std::function<std::vector<std::string>()> trace;
    // The line that calls init: the application name picks the settings.
    std::string init = "init";
    std::filesystem::path log;
    // True when only this run writes to the log: each line then appears once.
    bool ownLog = true;
    int port = 1;
    // Whether the host prints its information boxes on standard error.
    bool printsBoxes = true;
    // One of the plugin's three settings, where its platform keeps them for
    // the host's name in `init`: written as another program would, and read
    // back (nothing when it is not there).
    std::function<void(const std::string& key, const std::string& value)> writeSetting;
    std::function<std::optional<std::string>(const std::string& key)> readSetting;
    // For each wait of the runner and the host's "await".
    std::chrono::milliseconds limit{std::chrono::seconds(20)};
};

// Runs the scenario with gtest assertions; the host has exited at the end.
void runScenario(const Scenario& scenario, const ScenarioRig& rig);

}  // namespace quillon::test
