// The end-to-end scenarios' table and the runner that plays one through a platform's rig.
#include "e2e/EndToEndScenarios.h"

#include "support/ChannelCases.h"
#include "support/Eventually.h"
#include "support/Text.h"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

// A table of scripted host sessions, and the runner that plays one of them against a real host
// process and the emulator. Each step sends one script line, waits for the host's answer and,
// where the step lists commands, compares the emulator's whole trace with what all steps so far
// should have caused. Once the host has exited, its output, its log and the saved settings are
// compared with the scenario's final state. The expected trace is shared by all runs of a
// scenario, so it only ever grows.
const std::string DmxValueBox =
    "Brenmark: [clsOutputDriver] Hardware_Notify: object DMXValue created, setting contained dmx-in channel\n";

// The line must stay exactly "init", since runSteps swaps that word for the rig's own init line.
std::vector<ScenarioStep> initAndEnable()
{
    return {{"init", "init -> false", {}}, {"enable", "enable -> true", EnableAllOn}};
}

std::vector<ScenarioStep> operator+(std::vector<ScenarioStep> steps, const std::vector<ScenarioStep>& more)
{
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// The shared channel cases become steps in table order, which matters because each trace check
// covers everything sent before it.
std::vector<ScenarioStep> channelSteps()
{
    std::vector<ScenarioStep> steps;
    for (const ChannelCase& c : ChannelCases) {
        steps.push_back({c.line, c.printed, c.wire});
    }
    // A last value marks the end: nothing else may have come in between.
    steps.push_back({"set 1 1", "set -> true 1", {"cmd 48 00 01 set 1 1"}});
    return steps;
}

// Channel 1 at value 1 comes from the closing step of channelSteps; change the two together.
std::vector<std::pair<int, int>> channelUniverse()
{
    std::vector<std::pair<int, int>> universe = ChannelCasesUniverse;
    universe.emplace_back(1, 1);
    return universe;
}

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty: an empty string is found at every position and the
// loop would not end.
std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

}  // namespace

// Entries are filled by position in the order of Scenario's fields, so a field added in the middle
// shifts the values after it. The header's extern declaration is what lets other files see this
// const table.
const std::vector<Scenario> EndToEndScenarios = {
    {"EnableResetsTheInterfaceAndSwitchesBothDirectionsOn",
     true,
     // Init leaves the port closed: Enable's commands are the first.
     {{"name", "name -> Quillon - USB DMX Interface", {}},
      {"init", "init -> false", {}},
      {"enable", "enable -> true", EnableAllOn},
      {"term", "term -> false", {}}},
     {},
     true,
     {},
     // One CRLF line per step.
     {"[clsOutputDriver] Init: Loading main form (Debuglevel 2)\r\n",
      "[HWInterface] init: Port opened (Debuglevel 2)\r\n",
      "[clsOutputDriver] Hardware_Notify: DMXDebug=Opened HW at port %port% (Debuglevel 2)\r\n",
      "[HWInterface] SendCommand: Command=38 (Debuglevel 3)\r\n",
      "[clsOutputDriver] Enable: Done. (Debuglevel 2)\r\n"}},

    {"ChannelValuesOnTheWireAndTheCache",
     false,
     initAndEnable() + channelSteps() +
         // Switching output on again clears the cache: the same value goes
         // again (the interface, which kept it, marks it unchanged).
         std::vector<ScenarioStep>{{"disable", "disable -> true", {"cmd 46 tx off", "cmd 66 rx off"}},
                                   {"enable", "enable -> true", EnableAllOn},
                                   {"set 5 200", "set -> true 200", {"cmd 48 04 c8 set 5 200 unchanged"}}},
     channelUniverse(),
     true,
     {},
     {}},

    {"DmxInValuesReachTheHelperInTheOrderSent",
     false,
     initAndEnable() +
         std::vector<ScenarioStep>{
             {"await dmxin 512 255", "dmxin 512 255", {}, {{1, 10}, {2, 20}, {1, 11}, {300, 7}, {512, 255}}}},
     {},
     true,
     {"dmxin 1 10", "dmxin 2 20", "dmxin 1 11", "dmxin 300 7", "dmxin 512 255"},
     {}},

    {"DisableSwitchesOffAndClosesThePort",
     false,
     initAndEnable() + std::vector<ScenarioStep>{{"set 1 10", "set -> true 10", {"cmd 48 00 0a set 1 10"}},
                                                 {"disable", "disable -> true", {"cmd 46 tx off", "cmd 66 rx off"}},
                                                 // Closed: values are dropped and leave the cache alone, DMX-In
                                                 // stays out.
                                                 {"set 1 20", "set -> true 20", {}},
                                                 {"enable", "enable -> true", EnableAllOn, {{3, 33}}},
                                                 {"set 1 20", "set -> true 20", {"cmd 48 00 14 set 1 20"}}},
     {{1, 20}},
     true,
     {},
     {}},
    // Settings another program stored are read (a direction stored as the
    // number 0), Term writes them back in the plugin's own form, and the next
    // run reads that unchanged.
    {"SettingsWrittenByTermAreReadByTheNextRun",
     false,
     {{"init", "init -> false", {}},
      {"enable", "enable -> true", {"cmd 26 nop", "cmd 22 reset", "cmd 46 tx off", "cmd 64 rx on"}},
      {"term", "term -> false", {}}},
     {},
     false,
     {},
     {},
     {{"DMXOutActive", "0"}},
     {{"ComPort", "%port%"}, {"DMXOutActive", "False"}, {"DMXInActive", "True"}},
     2},
};

namespace {

// A failed ASSERT leaves only this function; runScenario still compares the saved settings and
// starts the next run.
void runSteps(const Scenario& scenario, const ScenarioRig& rig, std::vector<std::string>& wire)
{
    ChildProcess& host = rig.startHost();
    const auto failure = [&] { return "\noutput:\n" + host.outputText() + "\nerrors:\n" + host.errorText(); };
    // Waiting for the length first gives slow commands time to arrive. The comparison is then
    // exact, so an extra, missing or reordered command fails.
    const auto checkWire = [&](const std::string& after) {
        EXPECT_TRUE(eventually([&] { return rig.trace().size() >= wire.size(); }, rig.limit))
            << "waiting for " << wire.size() << " commands after \"" << after << "\"";
        EXPECT_EQ(rig.trace(), wire) << "after \"" << after << "\"";
    };
    for (const ScenarioStep& step : scenario.steps) {
        // DMX-In goes in before the line is sent, so an "await" can find it. In the disable
        // scenario, 3 33 arrives while the interface's receiving is off and therefore must give no
        // "dmxin" line.
        for (const auto& [channel, value] : step.dmxIn) {
            rig.emulator->setDmxIn(channel, static_cast<std::uint8_t>(value));
        }
        std::string line = step.line == "init" ? rig.init : step.line;
        // The host's own wait gets the rig's limit in milliseconds: with 20 seconds, "await dmxin
        // 512 255" is sent as "await dmxin 512 255 20000".
        if (line.rfind("await ", 0) == 0) {
            line += ' ';
            line += std::to_string(rig.limit.count());
        }
        host.send(line);
        ASSERT_TRUE(host.expectLine(step.printed, rig.limit))
            << "after \"" << line << "\" expected \"" << step.printed << "\"" << failure();
        // A step without commands is not compared here. If it sent something after all, the next
        // comparison finds the surplus entry.
        if (!step.wire.empty()) {
            wire.insert(wire.end(), step.wire.begin(), step.wire.end());
            checkWire(line);
        }
    }
    checkWire("the end");

    const auto universe = rig.emulator->universe();
    // Channels count from 1 and the array from 0, so channel 300 is read at index 299.
    for (const auto& [channel, value] : scenario.universe) {
        EXPECT_EQ(universe[static_cast<std::size_t>(channel - 1)], value) << "channel " << channel;
    }
    // False means no check, not that both directions must be off: the settings scenario ends with
    // only receiving on.
    if (scenario.switchedOn) {
        EXPECT_TRUE(eventually([&] { return rig.emulator->txEnabled() && rig.emulator->rxEnabled(); }, rig.limit));
    }

    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0) << failure();
    // The trace is compared again after the exit, so commands sent while the host shuts down would
    // show.
    if (scenario.steps.back().line == "term") {
        EXPECT_EQ(rig.trace(), wire) << "term sends nothing, nor does the host when it ends";
    }
    std::vector<std::string> dmxIn;
    for (const std::string& line : host.lines()) {
        if (line.rfind("dmxin ", 0) == 0) {
            dmxIn.push_back(line);
        }
    }
    EXPECT_EQ(dmxIn, scenario.dmxInLines);
    if (rig.printsBoxes) {
        // Each value is first shown at level 1 (and answered), then passed on.
        EXPECT_EQ(count(host.errorText(), DmxValueBox), scenario.dmxInLines.size()) << host.errorText();
    }
    const std::string log = readFile(rig.log);
    for (const std::string& wanted : scenario.logLines) {
        const std::string line = replaced(wanted, "%port%", std::to_string(rig.port));
        const std::size_t seen = count(log, line);
        // A shared log may hold the same line from other runs, so there one or more will do. The
        // failure message shows at most the log's last 4000 characters.
        EXPECT_TRUE(rig.ownLog ? seen == 1 : seen >= 1) << line << " is in the log " << seen << " times:\n"
                                                        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
}

}  // namespace

void runScenario(const Scenario& scenario, const ScenarioRig& rig)
{
    rig.emulator->setLoopback(scenario.loopback);
    // Settings must be stored before the first host starts, because its init reads them.
    for (const auto& [key, value] : scenario.settings) {
        rig.writeSetting(key, value);
    }
    // The whole trace, once it holds `wire`'s length: nothing may come in
    // between or before.
    std::vector<std::string> wire;
    for (int run = 0; run < scenario.runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1) + " of " + std::to_string(scenario.runs));
        // `wire` carries over because the same emulator serves every run: with four commands per
        // run, the second run ends with eight expected.
        runSteps(scenario, rig, wire);
        for (const auto& [key, value] : scenario.saved) {
            EXPECT_EQ(rig.readSetting(key).value_or("<absent>"), replaced(value, "%port%", std::to_string(rig.port)))
                << key << " as saved";
        }
    }
}

}  // namespace quillon::test
