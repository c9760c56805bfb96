// quillon-ola against a real olad and the interface emulator on a
// pseudo-terminal: frames from olad's client API and from sACN reach the
// wire as the channels that changed, DMX-In reaches its universe, olad and
// the interface may go and come back, and SIGTERM switches the output off.
//
// As root, each test process runs in a network namespace of its own (olad on
// loopback only, sACN on a veth pair), and olad runs as an unprivileged user.
#include "OlaDaemon.h"

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/HostEnvironment.h"
#include "support/TempFolder.h"

#include "Emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <mutex>

namespace quillon::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned Universe = 1;
constexpr unsigned DmxInUniverse = 2;
constexpr auto WaitLimit = 20s;
constexpr auto ResendEvery = 50ms;

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

class OlaBridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::optional<std::string> why = oladMissing()) {
            GTEST_SKIP() << *why;
        }
        // Root gets a network of its own; otherwise olad takes a free port.
        namespaced_ = !enterOwnNetwork().has_value();
        fs::create_directories(root_ / "plugin");
        fs::copy_file(QUILLON_PLUGIN_PATH, root_ / "plugin" / "Quillon.so");
        for (const char* folder : {"runtime", "tmp"}) {
            fs::create_directories(root_ / folder);
            fs::permissions(root_ / folder, fs::perms::owner_all);
        }
        emu::EmulatorOptions options;
        options.trace = [this](const std::string& line) {
            const std::lock_guard lock(wireMutex_);
            wire_.push_back(line);
        };
        emulator_ = std::make_unique<emu::Emulator>(options);
        emu::linkComPort(root_ / "ports", 1, emulator_->start());
    }

    void TearDown() override
    {
        // Every show ends as a user ends it, and cleanly.
        if (bridge_ && !bridge_->outputEnded()) {
            ::kill(bridge_->pid(), SIGTERM);
            EXPECT_EQ(bridge_->waitExit(WaitLimit), 0) << bridge_->errorText();
        }
        bridge_.reset();
        emulator_.reset();
        if (HasFailure()) {
            root_.keepForALook();
        }
    }

    bool startOlad(OladSettings settings = {})
    {
        olad_ = std::make_unique<OlaDaemon>(std::move(settings));
        std::string why;
        const bool started = olad_->start(why);
        EXPECT_TRUE(started) << why;
        return started;
    }

    ChildProcess& startBridge(unsigned universe = Universe, const std::vector<std::string>& more = {})
    {
        std::vector<std::string> argv = {QUILLON_OLA_PATH,
                                         "--plugin",
                                         (root_ / "plugin" / "Quillon.so").string(),
                                         "--universe",
                                         std::to_string(universe),
                                         "--dmx-in-universe",
                                         std::to_string(DmxInUniverse),
                                         "--ola-port",
                                         std::to_string(olad_->port())};
        argv.insert(argv.end(), more.begin(), more.end());
        bridge_ = std::make_unique<ChildProcess>(argv, hostEnvironment(root_.path()));
        return *bridge_;
    }

    std::vector<std::string> wireFrom(std::size_t first)
    {
        const std::lock_guard lock(wireMutex_);
        return {wire_.begin() + static_cast<std::ptrdiff_t>(std::min(first, wire_.size())), wire_.end()};
    }
    std::size_t wireSize()
    {
        const std::lock_guard lock(wireMutex_);
        return wire_.size();
    }
    // The channel commands among the wire's lines from `first` on, as
    // "set CH VAL".
    std::vector<std::string> setsFrom(std::size_t first)
    {
        std::vector<std::string> sets;
        for (const std::string& line : wireFrom(first)) {
            const std::size_t at = line.find(" set ");
            if (at != std::string::npos) {
                sets.push_back(line.substr(at + 1));
            }
        }
        return sets;
    }
    bool wireHas(std::size_t first, const std::string& set)
    {
        const std::vector<std::string> sets = setsFrom(first);
        return std::find(sets.begin(), sets.end(), set) != sets.end();
    }

    // Sends `values` to `universe` through `port` until the wire shows `set`
    // (until the bridge has registered, olad has no such universe; an
    // unchanged frame sends nothing more). Fails at once when the bridge has
    // ended.
    void sendUntilWire(std::uint16_t port, unsigned universe, const std::vector<std::uint8_t>& values, std::size_t from,
                       const std::string& set)
    {
        OlaTestClient client(port);
        ASSERT_TRUE(client.connected());
        const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
        while (!wireHas(from, set)) {
            ASSERT_FALSE(bridge_->outputEnded()) << "the bridge ended: " << bridge_->errorText();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never on the wire: " << set;
            client.send(universe, values);
            eventually([&] { return wireHas(from, set); }, ResendEvery);
        }
    }

    TempFolder root_{"ola"};
    bool namespaced_ = false;
    std::unique_ptr<emu::Emulator> emulator_;
    std::unique_ptr<OlaDaemon> olad_;
    std::unique_ptr<ChildProcess> bridge_;
    std::mutex wireMutex_;
    std::vector<std::string> wire_;
};

TEST_F(OlaBridge, FramesBecomeTheChannelsThatChanged)
{
    ASSERT_TRUE(startOlad());
    startBridge();
    sendUntilWire(olad_->port(), Universe, {255, 128, 7}, 0, "set 3 7");
    EXPECT_EQ(setsFrom(0), (std::vector<std::string>{"set 1 255", "set 2 128", "set 3 7"}));

    // A longer frame: the changed channel and the new one. A short one: only
    // its changed channel, the rest keep their values.
    OlaTestClient client(olad_->port());
    std::size_t from = wireSize();
    ASSERT_TRUE(client.send(Universe, {255, 0, 7, 9}));
    ASSERT_TRUE(eventually([&] { return wireHas(from, "set 4 9"); }));
    EXPECT_EQ(setsFrom(from), (std::vector<std::string>{"set 2 0", "set 4 9"}));
    from = wireSize();
    ASSERT_TRUE(client.send(Universe, {1}));
    ASSERT_TRUE(eventually([&] { return wireHas(from, "set 1 1"); }));
    // The same frame again sends nothing: a mark frame shows what came after.
    ASSERT_TRUE(client.send(Universe, {1}));
    ASSERT_TRUE(client.send(Universe, {1, 0, 7, 10}));
    ASSERT_TRUE(eventually([&] { return wireHas(from, "set 4 10"); }));
    EXPECT_EQ(setsFrom(from), (std::vector<std::string>{"set 1 1", "set 4 10"}));
    const auto universe = emulator_->universe();
    EXPECT_EQ((std::vector<int>{universe[0], universe[1], universe[2], universe[3]}), (std::vector<int>{1, 0, 7, 10}));
    EXPECT_FALSE(bridge_->outputEnded());
    EXPECT_EQ(bridge_->errorText(), "");
}

// Frames that wait together (the bridge stopped while olad hands them over)
// are all read at once and only the newest reaches the plugin: no frame is
// queued behind another.
TEST_F(OlaBridge, FramesWaitingTogetherGoOutAsTheNewestOnly)
{
    ASSERT_TRUE(startOlad());
    startBridge();
    sendUntilWire(olad_->port(), Universe, {1}, 0, "set 1 1");
    OlaTestClient client(olad_->port());
    const std::size_t from = wireSize();
    ASSERT_EQ(::kill(bridge_->pid(), SIGSTOP), 0);
    bool sent = true;
    // olad answers each frame once it has handed it to the bridge's socket.
    for (std::uint8_t value = 2; value <= 20; ++value) {
        sent = client.send(Universe, {value}) && sent;
    }
    ASSERT_EQ(::kill(bridge_->pid(), SIGCONT), 0);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(eventually([&] { return wireHas(from, "set 1 20"); })) << bridge_->errorText();
    EXPECT_EQ(setsFrom(from), (std::vector<std::string>{"set 1 20"}));
}

// --timing, for measuring: a line per frame taken, its three times on the
// steady clock in order, and the calls it made.
TEST_F(OlaBridge, TimingLinesFollowTheFrames)
{
    ASSERT_TRUE(startOlad());
    const fs::path timing = root_ / "timing.txt";
    const auto before = std::chrono::steady_clock::now().time_since_epoch().count();
    startBridge(Universe, {"--timing", timing.string()});
    sendUntilWire(olad_->port(), Universe, {255, 128, 7}, 0, "set 3 7");
    const std::size_t from = wireSize();
    OlaTestClient client(olad_->port());
    ASSERT_TRUE(client.send(Universe, {9, 0, 7}));
    ASSERT_TRUE(eventually([&] { return wireHas(from, "set 2 0"); }));

    std::vector<std::pair<int, int>> frames;  // channel 1's value, calls
    ASSERT_TRUE(eventually([&] {
        frames.clear();
        std::ifstream in(timing);
        long long arrived = 0;
        long long taken = 0;
        long long done = 0;
        int value = 0;
        int calls = 0;
        while (in >> value >> arrived >> taken >> done >> calls) {
            EXPECT_LE(before, arrived);
            EXPECT_LE(arrived, taken);
            EXPECT_LE(taken, done);
            if (calls > 0) {
                frames.emplace_back(value, calls);
            }
        }
        return frames.size() >= 2;
    }));
    EXPECT_EQ(frames, (std::vector<std::pair<int, int>>{{255, 3}, {9, 2}}));
}

TEST_F(OlaBridge, DmxInReachesItsUniverse)
{
    emulator_->setLoopback(false);
    ASSERT_TRUE(startOlad());
    startBridge();
    ASSERT_TRUE(eventually([&] { return emulator_->rxEnabled() || bridge_->outputEnded(); }, WaitLimit));
    ASSERT_TRUE(emulator_->rxEnabled()) << bridge_->errorText();
    emulator_->setDmxIn(5, 77);
    emulator_->setDmxIn(300, 1);
    OlaTestClient client(olad_->port());
    ASSERT_TRUE(eventually(
        [&] {
            const auto values = client.fetch(DmxInUniverse);
            return values && values->size() >= 300 && (*values)[4] == 77 && (*values)[299] == 1;
        },
        WaitLimit, 20ms));
    // The newest value wins.
    emulator_->setDmxIn(5, 78);
    ASSERT_TRUE(eventually(
        [&] {
            const auto values = client.fetch(DmxInUniverse);
            return values && values->size() >= 5 && (*values)[4] == 78;
        },
        WaitLimit, 20ms));
    // The plugin's box for each value stays in its log.
    EXPECT_FALSE(bridge_->outputEnded());
    EXPECT_EQ(bridge_->errorText(), "");
}

// A flood of DMX-In (the whole line's worth) reaches olad as at most 44
// frames a second, whatever the line brings.
TEST_F(OlaBridge, DmxInFloodGoesOutAtMost44FramesASecond)
{
    emulator_->setLoopback(false);
    ASSERT_TRUE(startOlad());
    startBridge();
    ASSERT_TRUE(eventually([&] { return emulator_->rxEnabled() || bridge_->outputEnded(); }, WaitLimit));
    ASSERT_TRUE(emulator_->rxEnabled()) << bridge_->errorText();
    emulator_->setPaced(true);
    emulator_->flood(1500ms);
    OlaTestClient client(olad_->port());
    const auto start = std::chrono::steady_clock::now();
    const auto frames = client.listen(DmxInUniverse, 1000ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(frames.has_value());
    EXPECT_GE(frames->size(), 1U);
    // One frame per 23 ms at most, and one more for where the window cuts.
    EXPECT_LE(static_cast<double>(frames->size()), seconds * 1000.0 / 23.0 + 2.0) << seconds << " s";
}

// Errors: one line on standard error and an exit code; nothing touches the
// interface when olad is not there.
TEST_F(OlaBridge, ErrorsSayOneLineAndEndWithACode)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const std::uint16_t nobody = freePort();
    const std::vector<Case> cases = {
        {{"--universe", "1", "--ola-port", std::to_string(nobody)},
         4,
         "olad does not answer on 127.0.0.1:" + std::to_string(nobody)},
        {{"--universe", "x"}, 1, "--universe needs a number"},
        {{"--universe", "3", "--dmx-in-universe", "3"}, 1, "--dmx-in-universe must differ"},
        {{"--plugin", (root_ / "none.so").string()}, 3, "none.so"},
    };
    for (const Case& one : cases) {
        std::vector<std::string> argv = {QUILLON_OLA_PATH};
        if (one.args[0] != "--plugin") {
            argv.insert(argv.end(), {"--plugin", (root_ / "plugin" / "Quillon.so").string()});
        }
        argv.insert(argv.end(), one.args.begin(), one.args.end());
        ChildProcess bridge(argv, hostEnvironment(root_.path()));
        EXPECT_EQ(bridge.waitExit(WaitLimit), one.code) << one.says;
        const std::string error = bridge.errorText();
        EXPECT_EQ(error.rfind("quillon-ola: ", 0), 0U) << error;
        EXPECT_NE(error.find(one.says), std::string::npos) << error;
        // A wrong command line adds where to look; anything else is one line.
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), one.code == 1 ? 2 : 1) << error;
    }
    EXPECT_EQ(emulator_->commandsReceived(), 0U);
}

TEST_F(OlaBridge, OladRestartedMidShowGetsTheNextFrameThrough)
{
    ASSERT_TRUE(startOlad());
    startBridge();
    sendUntilWire(olad_->port(), Universe, {10, 20}, 0, "set 2 20");
    const std::uint16_t port = olad_->port();
    olad_.reset();
    ASSERT_TRUE(bridge_->expectError("went away", WaitLimit)) << bridge_->errorText();
    // A few seconds away: it says so once, not every second.
    OladSettings settings;
    settings.port = port;
    ASSERT_TRUE(startOlad(settings));
    ASSERT_TRUE(bridge_->expectError("olad is back", WaitLimit)) << bridge_->errorText();
    sendUntilWire(port, Universe, {10, 21}, 0, "set 2 21");
    EXPECT_EQ(occurrences(bridge_->errorText(), "went away"), 1U) << bridge_->errorText();
}

TEST_F(OlaBridge, SigtermSwitchesTheOutputOffLast)
{
    ASSERT_TRUE(startOlad());
    startBridge();
    sendUntilWire(olad_->port(), Universe, {99}, 0, "set 1 99");
    ASSERT_EQ(::kill(bridge_->pid(), SIGTERM), 0);
    EXPECT_EQ(bridge_->waitExit(WaitLimit), 0) << bridge_->errorText();
    const std::vector<std::string> wire = wireFrom(0);
    ASSERT_GE(wire.size(), 2U);
    EXPECT_EQ(wire[wire.size() - 2], "cmd 46 tx off");
    EXPECT_EQ(wire.back(), "cmd 66 rx off");
}

TEST_F(OlaBridge, UnpluggedInterfaceGetsTheUniverseBack)
{
    ASSERT_TRUE(startOlad());
    startBridge();
    sendUntilWire(olad_->port(), Universe, {1, 2, 3}, 0, "set 3 3");
    emu::unlinkComPort(root_ / "ports", 1, emulator_->devicePath());
    emulator_->unplug();
    ASSERT_TRUE(bridge_->expectError("is gone", WaitLimit)) << bridge_->errorText();
    const std::size_t from = wireSize();
    emu::linkComPort(root_ / "ports", 1, emulator_->plug());
    ASSERT_TRUE(bridge_->expectError("is back", WaitLimit)) << bridge_->errorText();
    ASSERT_TRUE(eventually([&] { return wireHas(from, "set 3 3"); }, WaitLimit)) << bridge_->errorText();
    const auto universe = emulator_->universe();
    EXPECT_EQ((std::vector<int>{universe[0], universe[1], universe[2]}), (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(bridge_->outputEnded());
}

// A console's sACN: a second olad sends the universe with its E1.31 output,
// the bridge's olad takes it in with its E1.31 input.
TEST_F(OlaBridge, SacnFromAnotherOladReachesTheWire)
{
    if (!namespaced_) {
        GTEST_SKIP() << *enterOwnNetwork();
    }
    if (const std::optional<std::string> why = addVethPair()) {
        GTEST_SKIP() << *why;
    }
    constexpr unsigned SacnUniverse = 7;
    OladSettings console;
    console.plugins["e131"] = "ip = 10.77.0.2\ninput_ports = 0\noutput_ports = 1";
    console.ports = "11-1-O-0 = 7";
    OlaDaemon consoleOlad(console);
    std::string why;
    ASSERT_TRUE(consoleOlad.start(why)) << why;
    OladSettings receiver;
    receiver.plugins["e131"] = "ip = 10.77.0.1\ninput_ports = 1\noutput_ports = 0";
    receiver.ports = "11-1-I-0 = 7";
    ASSERT_TRUE(startOlad(receiver));
    startBridge(SacnUniverse);
    sendUntilWire(consoleOlad.port(), SacnUniverse, {0, 0, 42}, 0, "set 3 42");
    const std::size_t from = wireSize();
    sendUntilWire(consoleOlad.port(), SacnUniverse, {0, 5, 42}, from, "set 2 5");
    EXPECT_EQ(setsFrom(from), (std::vector<std::string>{"set 2 5"}));
}

}  // namespace
}  // namespace quillon::test
