// Every byte at the speed the port was opened with: quillon-host with the
// built Quillon.so against adapters on real pseudo-terminals that take what
// waits only every 16 ms and note the port's speed at each take. When a port
// closes its settings go back to what they were before the plugin opened it;
// a byte the adapter takes after that goes out at the wrong speed, and the
// interface hears noise instead of the last commands (Disable's switch-off).
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/HostEnvironment.h"
#include "support/SlowAdapter.h"
#include "support/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include <termios.h>

namespace quillon::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::channelsAfter;
using test::ChildProcess;
using test::endsWith;
using test::SlowAdapter;
using Take = SlowAdapter::Take;
using Bytes = SlowAdapter::Bytes;

// Each channel at a value of the frame, four times over: more than the line
// carries while the host makes them, so values wait in the plugin.
constexpr int Frames = 4;
int frameValue(int frame, int channel) { return (channel + frame * 37) % 256; }

std::vector<std::string> overload(std::vector<std::string> then)
{
    std::vector<std::string> lines;
    for (int frame = 1; frame <= Frames; ++frame) {
        for (int channel = 1; channel <= 512; ++channel) {
            lines.push_back("set " + std::to_string(channel) + " " + std::to_string(frameValue(frame, channel)));
        }
    }
    lines.insert(lines.end(), then.begin(), then.end());
    return lines;
}

// A script of host calls after init and enable, and how the adapters' streams
// end: with `last` on COM<lastPort>, and with the whole universe of the last
// frame where the host overloaded the line.
struct Ending {
    const char* name;
    std::vector<std::string> script;
    int lastPort;
    Bytes last;
    bool universe = false;
};

const Ending Endings[] = {
    {"DisableAfterTwoValues",
     {"set 1 255", "set 2 128", "disable"},
     1,
     {0x48, 0x00, 0xff, 0x48, 0x01, 0x80, 0x46, 0x66}},
    {"DisableAfterAnOverload", overload({"disable"}), 1, {0x46, 0x66}, true},
    {"TermAfterAValue", {"set 7 42", "term"}, 1, {0x48, 0x06, 0x2a}},
    {"TermAfterAnOverload", overload({"term"}), 1, {}, true},
    // The dialog asks for the statistics on COM1, then another port is
    // picked under it and the session ends there.
    {"PortChangeInTheDialog",
     {"set 3 9", "configure", "wait 350", "dialog select cmbCOM COM2", "dialog close", "disable"},
     2,
     {0x46, 0x66}},
};

void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.name; }

bool endedAsExpected(const Ending& ending, const Bytes& stream)
{
    if (!endsWith(stream, ending.last)) {
        return false;
    }
    if (ending.universe) {
        const std::vector<int> values = channelsAfter(stream);
        for (int channel = 1; channel <= 512; ++channel) {
            if (values[static_cast<std::size_t>(channel)] != frameValue(Frames, channel)) {
                return false;
            }
        }
    }
    return true;
}

class SessionEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quillon-close-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root / "plugin");
        fs::copy_file(QUILLON_PLUGIN_PATH, root / "plugin" / "Quillon.so");
        for (const char* folder : {"runtime", "tmp"}) {
            fs::create_directories(root / folder);
            fs::permissions(root / folder, fs::perms::owner_all);
        }
    }
    void TearDown() override
    {
        if (!HasFailure()) {
            fs::remove_all(root);
        } else {
            std::fprintf(stderr, "kept %s for a look\n", root.c_str());
        }
    }

    std::map<std::string, std::string> environment() const { return test::hostEnvironment(root); }

    fs::path root;
};

class CloseSpeed : public SessionEnd, public ::testing::WithParamInterface<Ending> {};

TEST_P(CloseSpeed, EveryByteIsTakenAtTheSpeedThePortWasOpenedWith)
{
    const Ending& ending = GetParam();
    SlowAdapter adapter(root / "ports", 1);
    SlowAdapter other(root / "ports", 2);
    ChildProcess host({QUILLON_HOST_PATH, "--plugin", (root / "plugin" / "Quillon.so").string()}, environment());
    std::vector<std::string> script = {"init", "enable"};
    script.insert(script.end(), ending.script.begin(), ending.script.end());
    for (const std::string& line : script) {
        host.send(line);
    }
    host.send("quit");
    ASSERT_EQ(host.waitExit(60s), 0) << host.outputText() << host.errorText();

    const SlowAdapter& ended = ending.lastPort == 1 ? adapter : other;
    ASSERT_TRUE(test::eventually([&] { return endedAsExpected(ending, ended.taken()); }, 5s))
        << "COM" << ending.lastPort << " took, at the end: " << test::hexTail(ended.taken());
    for (const SlowAdapter* port : {&adapter, &other}) {
        for (const Take& take : port->takes()) {
            EXPECT_EQ(take.speed, speed_t{B115200})
                << "COM" << (port == &adapter ? 1 : 2) << " took at another speed: " << test::hexTail(take.bytes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, CloseSpeed, ::testing::ValuesIn(Endings),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

bool contains(const Bytes& stream, const Bytes& part)
{
    return std::search(stream.begin(), stream.end(), part.begin(), part.end()) != stream.end();
}

// The cable pulled and put back: the port opened again restores the
// interface and the host's values, and Disable then ends that session at
// the speed the port was opened with too.
TEST_F(SessionEnd, AReopenedPortRestoresAndEndsAtItsSpeed)
{
    auto adapter = std::make_unique<SlowAdapter>(root / "ports", 1);
    ChildProcess host({QUILLON_HOST_PATH, "--plugin", (root / "plugin" / "Quillon.so").string()}, environment());
    for (const char* line : {"init", "enable", "set 1 200", "set 2 100"}) {
        host.send(line);
    }
    ASSERT_TRUE(host.expectLine("set -> true 100")) << host.errorText();
    ASSERT_TRUE(test::eventually(
        [&] {
            return endsWith(adapter->taken(), {0x48, 0x01, 0x64});
        },
        5s))
        << test::hexTail(adapter->taken());

    adapter.reset();
    const fs::path log = root / "plugin" / "Quillon.log";
    ASSERT_TRUE(test::eventually([&] { return test::count(test::readFile(log), "DMXError=Lost HW") == 1; }))
        << "the plugin did not notice the cable";
    adapter = std::make_unique<SlowAdapter>(root / "ports", 1);
    const Bytes restored = {0x26, 0x22, 0x44, 0x64, 0x48, 0x00, 0xc8, 0x48, 0x01, 0x64};
    ASSERT_TRUE(test::eventually([&] { return contains(adapter->taken(), restored); }))
        << test::hexTail(adapter->taken());
    host.send("disable");
    ASSERT_TRUE(host.expectLine("disable -> true")) << host.errorText();
    ASSERT_TRUE(test::eventually(
        [&] {
            return endsWith(adapter->taken(), {0x46, 0x66});
        },
        5s))
        << test::hexTail(adapter->taken());
    for (const Take& take : adapter->takes()) {
        EXPECT_EQ(take.speed, speed_t{B115200}) << "took at another speed: " << test::hexTail(take.bytes);
    }
    host.send("quit");
    EXPECT_EQ(host.waitExit(), 0) << host.errorText();
}

}  // namespace
}  // namespace quillon::e2e
