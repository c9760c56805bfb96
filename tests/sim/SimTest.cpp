// The plugin's core against simulated schedules: a fixed set of seeds, and
// the schedules that once broke it, each kept as the case it was.
#include "sim/Scenario.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillon::sim {
namespace {

std::string report(const Scenario& scenario, const Outcome& outcome)
{
    const Scenario shorter = shorten(scenario, outcome);
    const Outcome again = run(shorter);
    return outcome.failure + "\nshortened schedule (" + (again.ok ? "passes alone" : again.failure) + "):\n" +
           shorter.text();
}

// QUILLON_SIM_SEEDS=N plays seeds 1..N instead (a longer search by hand).
int seedCount()
{
    const char* text = std::getenv("QUILLON_SIM_SEEDS");
    return text != nullptr ? std::max(1, std::atoi(text)) : 500;
}

// QUILLON_SIM_SEED=N plays that one seed alone (with QUILLON_SIM_TRACE=1 to
// see it), its shortened schedule printed when it fails.
TEST(Simulation, OneSeedGivenByHand)
{
    const char* text = std::getenv("QUILLON_SIM_SEED");
    if (text == nullptr) {
        GTEST_SKIP() << "QUILLON_SIM_SEED not set";
    }
    SeededChooser choose(std::strtoull(text, nullptr, 10));
    const Scenario scenario = generate(choose, Limits{});
    const Outcome outcome = run(scenario);
    EXPECT_TRUE(outcome.ok) << report(scenario, outcome);
    if (outcome.ok) {
        std::printf("%s", scenario.text().c_str());
    }
}

TEST(Simulation, RandomSchedulesKeepEveryInvariant)
{
    const int seeds = seedCount();
    for (int seed = 1; seed <= seeds; ++seed) {
        SeededChooser choose(static_cast<std::uint64_t>(seed));
        const Scenario scenario = generate(choose, Limits{});
        const Outcome outcome = run(scenario);
        ASSERT_TRUE(outcome.ok) << "seed " << seed << ": " << report(scenario, outcome);
    }
}

WorldConfig line(double rate = 1.0, std::size_t driver = 4096, bool reports = true, Time box = 0)
{
    WorldConfig config;
    config.lineRate = rate;
    config.driverBytes = driver;
    config.driverReports = reports;
    config.boxTime = box;
    return config;
}

Action init(int port = 1, bool out = true, bool in = true) { return {Op::Init, port, out ? 1 : 0, in ? 1 : 0}; }
Action wait(int ms) { return {Op::Wait, ms}; }
Action show(int periodMs, int channels, int seed = 1) { return {Op::Show, periodMs, channels, seed}; }

struct Case {
    const char* name;
    Scenario scenario;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Schedules that broke the link before it was mended, one per fault.
class Regression : public ::testing::TestWithParam<Case> {};

TEST_P(Regression, Holds)
{
    const Case& c = GetParam();
    const Outcome outcome = run(c.scenario);
    EXPECT_TRUE(outcome.ok) << c.name << ": " << outcome.failure << "\n" << c.scenario.text();
}

const Case cases[] = {
    // The dialog's statistics questions every 100 ms were fences: with the
    // line behind, values could no longer replace their older waiting
    // values and the queue grew by a universe every tick.
    {"DialogPollingWhileTheLineIsBehind",
     {line(0.8), {init(), {Op::Enable}, show(10, 512), {Op::Configure, 3000}, show(0, 0), wait(500)}}},
    // Enable within a second of a lost port: the link kept its old queue
    // and drain request, so Enable's commands stayed waiting for good.
    {"EnableRightAfterTheCableCameBack",
     {line(1.0, 20000, false),
      {init(), {Op::Enable}, show(5, 512), wait(30), {Op::Unplug, 1}, {Op::Replug, 1}, {Op::Enable}, wait(300)}}},
    // After a reopen the restored universe went straight out while the
    // reopen's Reset still waited: the Reset then cleared it.
    {"ReopenRestoresAfterItsReset",
     {line(1.0, 20000, false),
      {init(),
       {Op::Enable},
       {Op::Burst, 1, 512, 3},
       wait(50),
       {Op::Unplug, 1},
       wait(200),
       {Op::Replug, 1},
       show(5, 400),
       wait(1500),
       show(0, 0),
       wait(300)}}},
    // Disable right after a full universe on a slow line: the switch-off is
    // the last thing the interface hears of that session.
    {"DisableAfterAUniverseOnASlowLine",
     {line(0.8, 64, true), {init(), {Op::Enable}, {Op::Burst, 1, 512, 5}, {Op::Disable}, wait(400)}}},
    // Term and a port change deliver what waited before the port closes.
    {"TermAndPortChangeDeliverWhatWaited",
     {line(1.0, 0, true),
      {init(),
       {Op::Enable},
       {Op::Burst, 1, 512, 7},
       {Op::Configure, 200, 2, 10},
       {Op::Burst, 1, 512, 9},
       {Op::Term},
       wait(500)}}},
    // The interface floods DMX-In, each value a message box: the host's
    // loop still gets its turn and its values reach the wire.
    {"FloodOfDmxInWithBoxes",
     {line(1.0, 4096, true, 2 * Ms),
      {init(),
       {Op::Enable},
       show(25, 20),
       {Op::Flood, 5000},
       wait(100),
       {Op::Set, 7, 99},
       wait(100),
       {Op::Disable},
       wait(3000)}}},
    // The host lets go of its object from inside its DMX-In handler.
    {"ReleaseInsideTheDmxInHandler",
     {line(1.0, 4096, true, 1 * Ms),
      {init(),
       {Op::Enable},
       {Op::OnDmxIn, static_cast<int>(HandlerAct::Release)},
       {Op::DmxIn, 5, 9},
       wait(50),
       {Op::Create},
       init(),
       {Op::Enable},
       {Op::Set, 5, 1},
       wait(100)}}},
    // Disable and Term from inside the DMX-In handler, with more input coming.
    {"DisableAndTermInsideTheDmxInHandler",
     {line(1.0, 4096, true, 1 * Ms),
      {init(),
       {Op::Enable},
       {Op::OnDmxIn, static_cast<int>(HandlerAct::Disable)},
       {Op::Flood, 50},
       wait(100),
       {Op::Enable},
       {Op::OnDmxIn, static_cast<int>(HandlerAct::Term)},
       {Op::Flood, 50},
       wait(200)}}},
    // A port picked in the window while the old port's DMX-In still waited
    // to be decoded: the decoder started over in the middle of a message
    // of the old port and handed the host values nobody sent.
    {"PortChangeWhileDmxInWaits",
     {line(1.0, 0, false, 1 * Ms),
      {init(), {Op::Enable}, wait(60), {Op::Flood, 533}, {Op::Configure, 318, 3, 38, 3}, wait(300)}}},
    // Enable from inside the DMX-In handler, the port open and the flood
    // going on: the stream goes on too, and is read on as it was.
    {"EnableInsideTheDmxInHandlerDuringAFlood",
     {[] {
          WorldConfig config = line(1.0, 64, true, 1 * Ms);
          config.logCost = 20;
          config.acknowledges = false;
          return config;
      }(),
      {init(3, false, false),
       {Op::Enable},
       init(2),
       {Op::Enable},
       wait(219),
       {Op::OnDmxIn, static_cast<int>(HandlerAct::Enable)},
       {Op::Flood, 759},
       wait(300)}}},
    // Two floods back to back, more than the bound of waiting input: the
    // drop ended inside a message and the decoder guessed where the next
    // one began, taking a value byte for a code.
    {"FloodsPastTheBoundOfWaitingInput",
     {[] {
          WorldConfig config = line(0.97, 64, false, 1 * Ms);
          config.timerFloor = 10 * Ms;
          config.logCost = 20;
          return config;
      }(),
      {init(0, true, false),
       {Op::Enable},
       {Op::Configure, 466, 0, 0, 3},
       wait(377),
       {Op::Flood, 1956},
       {Op::Flood, 1694},
       wait(278),
       {Op::Burst, 329, 21, 328},
       wait(300)}}},
    // A cable pulled four times in one Enable: the port watch opens the port
    // again every time.
    {"CableGoesSeveralTimesInOneEnable",
     {[] {
          WorldConfig config = line(1.0, 20000, false);
          config.acknowledges = false;
          return config;
      }(),
      {init(1, true, false), {Op::Enable}, {Op::Yank, 4, 240, 1818}, wait(300)}}},
    // Disable from inside the DMX-In handler during a flood: once Disable
    // has returned, no more DMX-In reaches the host.
    {"NoDmxInOnceDisableReturned",
     {line(1.0, 4096, false),
      {init(3), {Op::Enable}, wait(4), {Op::OnDmxIn, static_cast<int>(HandlerAct::Disable)}, {Op::Flood, 1528, 1}}}},
    // Term from inside the DMX-In handler: the input that still waited is
    // dropped, and the log says how much.
    {"InputWaitingAtTermIsCounted",
     {line(1.0, 20000, false),
      {init(2), {Op::Enable}, wait(34), {Op::Flood, 558, 1}, {Op::OnDmxIn, static_cast<int>(HandlerAct::Term)}}}},
    // A flood the host cannot keep up with, every value a message box: the
    // log says input is being dropped while it is, not only once it ends.
    {"SustainedFloodIsNotedWhileItLasts",
     {line(1.0, 4096, true, 2 * Ms), {init(), {Op::Enable}, wait(20), {Op::Flood, 6000}, wait(5000)}}},
    // The dialog open with DMX-In on, the interface's version text longer
    // than the plugin keeps: the labels and modMain show what it said.
    {"DialogShowsWhatTheInterfaceSaid",
     {[] {
          WorldConfig config = line();
          config.versionByte = 0x2B;
          config.versionText = std::string(120, '\xA4');
          config.frameRate = 0xEA;
          config.startCode = 0xFE;
          return config;
      }(),
      {init(),
       {Op::Enable},
       wait(20),
       {Op::DmxIn, 300, 7},
       {Op::Configure, 600, 1, 100, 0},
       {Op::DmxIn, 511, 8},
       {Op::Configure, 400},
       wait(100)}}},
    // The dialog asks for the version while a flood of code bytes waits to
    // be decoded, a write fails (the port is lost) and Disable drops what
    // still waited, the version answer with it: the read-out says what it
    // said before, and after Enable the dialog's new question is answered.
    {"VersionAnswerDroppedByDisableOnALostPort",
     {[] {
          WorldConfig config = line(0.8, 4096, true, 1 * Ms);
          config.acknowledges = false;
          config.versionByte = 0;
          config.versionText = "\x01\x1A\x1A";
          return config;
      }(),
      {init(),
       {Op::Enable},
       wait(100),
       {Op::Flood, 93, 1},
       {Op::Configure, 562, 0, 0, 3},
       {Op::FailWrite},
       {Op::Disable},
       {Op::Enable},
       {Op::Configure, 300},
       wait(100)}}},
    // Values set one by one on a free line, and a burst: each of the first
    // is on the wire within its byte times.
    {"ValuesOnAFreeLineGoAtOnce",
     {line(0.97, 64, true),
      {init(),
       {Op::Enable},
       wait(20),
       {Op::Set, 1, 10},
       wait(5),
       {Op::Set, 512, 20},
       wait(5),
       {Op::Burst, 1, 64, 3},
       wait(50),
       {Op::Set, 2, 30},
       wait(50)}}},
    // The host makes a new object and inits it before it lets go of the
    // old one: the newest init owns the interface, and the older object's
    // Term, or its release, leaves the newer one's port, link and helper.
    {"OlderObjectsTermLeavesTheNewerOne",
     {line(),
      {init(),
       {Op::Enable},
       show(20, 16),
       {Op::Create},
       init(),
       {Op::Enable},
       wait(50),
       {Op::Swap},
       {Op::Term},
       wait(100),
       {Op::DmxIn, 9, 99},
       wait(1500)}}},
    {"OlderObjectsReleaseLeavesTheNewerOne",
     {line(),
      {init(),
       {Op::Enable},
       {Op::Create},
       init(),
       {Op::Enable},
       wait(50),
       {Op::Swap},
       {Op::Release},
       {Op::Set, 1, 99},
       wait(100),
       {Op::DmxIn, 9, 99},
       wait(1500)}}},
    // The same from inside a DMX-In call, with more DMX-In coming.
    {"NewObjectInsideTheDmxInHandler",
     {line(1.0, 4096, true, 1 * Ms),
      {init(),
       {Op::Enable},
       wait(20),
       {Op::OnDmxIn, static_cast<int>(HandlerAct::Replace)},
       {Op::Flood, 200},
       wait(300),
       {Op::Set, 5, 1},
       wait(1500)}}},
    // A driver that takes everything and reports nothing (a pseudo-terminal),
    // then Disable and Term right after a universe: the port's settings go
    // back only once the line has carried the last byte, the adapter's
    // margin included.
    {"SettingsGoBackOnlyOnceTheLineIsClear",
     {line(1.0, 20000, false),
      {init(),
       {Op::Enable},
       {Op::Burst, 1, 512, 5},
       {Op::Disable},
       {Op::Enable},
       {Op::Burst, 1, 512, 6},
       {Op::Term},
       wait(300)}}},
    // Floods whose address and value bytes are message codes, the cable
    // pulled in the middle of one and plugged back: what the host is handed
    // is what the interface sent, in order, and the dialog's texts follow.
    {"FloodsOfCodeBytesAcrossACablePull",
     {line(1.0, 4096, true, 1 * Ms),
      {init(),
       {Op::Enable},
       wait(20),
       {Op::Flood, 800, 1},
       wait(301),
       {Op::Unplug, 1},
       wait(50),
       {Op::Replug, 1},
       wait(1200),
       {Op::Flood, 300, 1},
       {Op::Configure, 400, 0, 0, 2},
       wait(500)}}},
};

INSTANTIATE_TEST_SUITE_P(Faults, Regression, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::sim
