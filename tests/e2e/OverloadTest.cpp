// The plugin file against an interface whose line runs at its real rate:
// a host that sends far more than the line carries, then switches off or
// terminates, leaves the interface with its last values (and switched off);
// a host that stays within the line's rate gets every call on the wire, in
// call order, exactly.
#include "support/HostEnvironment.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"

#include "Emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quillon::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;

std::string setTrace(int channel, int value)
{
    char text[64];
    std::snprintf(text, sizeof text, "cmd %02x %02x %02x set %d %d", channel > 256 ? 0x49 : 0x48, (channel - 1) & 0xFF,
                  value, channel, value);
    return text;
}

class Overload : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = std::make_unique<test::TempFolder>("overload");
        root = folder->path();
        fs::create_directories(root / "plugin");
        fs::copy_file(QUILLON_PLUGIN_PATH, root / "plugin" / "Quillon.so");
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);

        emu::EmulatorOptions options;
        options.paced = true;
        options.loopback = false;
        options.trace = [this](const std::string& line) {
            const std::lock_guard lock(traceMutex);
            traceLines.push_back(line);
        };
        emulator = std::make_unique<emu::Emulator>(options);
        emu::linkComPort(root / "ports", 1, emulator->start());

        std::map<std::string, std::string> env = test::hostEnvironment(root);
        env.erase("TMPDIR");
        host = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{QUILLON_HOST_PATH, "--plugin", (root / "plugin" / "Quillon.so").string()}, env);
        call("init", "init -> false");
        call("enable", "enable -> true");
        ASSERT_TRUE(eventually([&] { return trace().size() >= 4; }));
    }

    void TearDown() override
    {
        host.reset();
        emulator.reset();
        if (HasFailure()) {
            folder->keepForALook();
        }
        folder.reset();
    }

    void call(const std::string& line, const std::string& expected)
    {
        host->send(line);
        ASSERT_TRUE(host->expectLine(expected)) << line << ": expected \"" << expected << "\"\n" << host->errorText();
    }

    std::vector<std::string> trace() const
    {
        const std::lock_guard lock(traceMutex);
        return traceLines;
    }

    std::unique_ptr<test::TempFolder> folder;
    fs::path root;
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<test::ChildProcess> host;
    mutable std::mutex traceMutex;
    std::vector<std::string> traceLines;
};

TEST_F(Overload, LastValuesAndSwitchOffReachTheInterfaceAfterAnOverload)
{
    struct Case {
        const char* name;
        const char* call;
        const char* reply;
        bool txAfter;  // Term sends nothing: output stays on
    };
    const Case cases[] = {{"disable", "disable", "disable -> true", false}, {"term", "term", "term -> false", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "term") {
            call("enable", "enable -> true");
        }
        // 20,000 changing values, about five seconds of line, as fast as the host takes them.
        constexpr int Sets = 20000;
        std::array<int, 512> last{};
        for (int i = 0; i < Sets; ++i) {
            const int channel = 1 + (i * 7) % 512;
            const int value = 1 + (i / 3) % 250;
            last[static_cast<std::size_t>(channel - 1)] = value;
            host->send("set " + std::to_string(channel) + " " + std::to_string(value));
        }
        call(c.call, c.reply);
        const std::uint64_t setsAtTheCall = emulator->channelSets();
        // All that waited reaches the interface; nothing comes after it.
        std::array<std::uint8_t, 512> universe{};
        ASSERT_TRUE(eventually([&] {
            universe = emulator->universe();
            return std::equal(universe.begin(), universe.end(), last.begin());
        })) << "channel 1 holds "
            << int(universe[0]) << ", the host's last is " << last[0];
        EXPECT_LT(emulator->channelSets() - setsAtTheCall, 2u * 512u) << "more than the newest value per channel";
        if (!c.txAfter) {
            ASSERT_TRUE(eventually([&] { return !emulator->txEnabled() && !emulator->rxEnabled(); }));
            // The emulator traces a command just after acting on it.
            ASSERT_TRUE(eventually([&] {
                const auto lines = trace();
                return !lines.empty() && lines.back() == "cmd 66 rx off";
            })) << "the last command traced is "
                << (trace().empty() ? "none" : trace().back());
            const auto all = trace();
            ASSERT_GE(all.size(), 2u);
            EXPECT_EQ(all[all.size() - 2], "cmd 46 tx off");
            EXPECT_EQ(all.back(), "cmd 66 rx off");
        }
    }
    host->closeInput();
    EXPECT_EQ(host->waitExit(), 0) << host->errorText();
}

TEST_F(Overload, WithinTheLineRateEveryCallReachesTheWireInOrder)
{
    // The host never gets more than a few commands ahead of the interface:
    // the next line goes only once the line has carried all but a few.
    // Channels repeat, so values that waited would show as missing calls.
    constexpr int Sets = 600;
    constexpr int Ahead = 4;
    const std::size_t start = trace().size();
    std::vector<std::string> expected;
    for (int i = 0; i < Sets; ++i) {
        if (i >= Ahead) {
            ASSERT_TRUE(eventually([&] { return trace().size() >= start + static_cast<std::size_t>(i - Ahead); }));
        }
        const int channel = i % 2 == 0 ? 1 + i % 3 : 257 + i % 5;
        const int value = 1 + i % 250;
        expected.push_back(setTrace(channel, value));
        host->send("set " + std::to_string(channel) + " " + std::to_string(value));
    }
    call("disable", "disable -> true");
    expected.emplace_back("cmd 46 tx off");
    expected.emplace_back("cmd 66 rx off");
    ASSERT_TRUE(eventually([&] { return trace().size() >= start + expected.size(); }));
    const auto all = trace();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(start), all.end()), expected);
}

// The interface sends DMX-In changes as fast as the line carries them (3,840
// a second), and the host's handler takes a millisecond over each: more
// than the plugin can hand on. The host's calls still get their turn: a
// value it sets reaches the wire and Disable switches the interface off
// while the flood goes on. (How soon is measured by bench/line.sh; the
// limits here only say "not frozen".)
TEST_F(Overload, DmxInFloodLeavesTheHostItsTurn)
{
    call("dmxin-work 1", "dmxin-work -> 1 ms");
    emulator->flood(std::chrono::seconds(60));
    const auto valuesSeen = [&](std::size_t count) {
        return host->waitOutput([&] {
            return static_cast<std::size_t>(std::count_if(host->lines().begin(), host->lines().end(),
                                                          [](const auto& l) { return l.rfind("dmxin ", 0) == 0; })) >=
                   count;
        });
    };
    ASSERT_TRUE(valuesSeen(200)) << "no DMX-In reached the host";

    // A frozen host answers after the flood's backlog (tens of seconds); one
    // that gets its turn within a fraction of a second. Five seconds tells
    // them apart on any machine.
    constexpr auto NotFrozen = std::chrono::seconds(5);
    const auto sent = std::chrono::steady_clock::now();
    host->send("set 7 99");
    ASSERT_TRUE(host->expectLine("set -> true 99", NotFrozen)) << "the host had no turn for its call";
    ASSERT_TRUE(eventually(
        [&] {
            const auto lines = trace();
            return std::find(lines.begin(), lines.end(), setTrace(7, 99)) != lines.end();
        },
        NotFrozen))
        << "the value never reached the interface";
    const auto onWire = std::chrono::steady_clock::now() - sent;
    RecordProperty("set_to_wire_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(onWire).count()));

    host->send("disable");
    ASSERT_TRUE(host->expectLine("disable -> true", NotFrozen)) << "the host had no turn for Disable";
    ASSERT_TRUE(eventually([&] { return !emulator->txEnabled() && !emulator->rxEnabled(); }, NotFrozen))
        << "the interface is still switched on";
    emulator->flood(std::chrono::seconds(0));
    host->closeInput();
    EXPECT_EQ(host->waitExit(), 0) << host->errorText().substr(0, 2000);
    EXPECT_TRUE(host->outputEnded());

    // What the flood left waiting at Disable was dropped, not handed over
    // after it returned.
    const auto& lines = host->lines();
    const auto disabled = std::find(lines.begin(), lines.end(), "disable -> true");
    ASSERT_NE(disabled, lines.end());
    EXPECT_EQ(std::count_if(disabled, lines.end(), [](const auto& l) { return l.rfind("dmxin ", 0) == 0; }), 0)
        << "DMX-In reached the host after Disable returned";
}

}  // namespace
}  // namespace quillon::e2e
