// The emulator's answers on the wire, byte for byte, read through the pty as
// a host reads them. Every case ends with a NoOperation whose 0xA6 closes
// the expected stream, so a byte too many fails the case as surely as a
// byte too few, without waiting for silence.
#include "Emulator.h"
#include "HostPort.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

namespace quillon::emu::test {
namespace {

// A script step: bytes the host writes, or something done to the emulator.
using Action = std::function<void(Emulator&)>;
using Step = std::variant<Bytes, Action>;

struct WireCase {
    const char* name;
    std::vector<Step> steps;
    Bytes expected;
};

std::ostream& operator<<(std::ostream& out, const WireCase& c) { return out << c.name; }

std::size_t commandsIn(const Bytes& bytes)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i, ++count) {
        if (bytes[i] == 0x48 || bytes[i] == 0x49) {
            i += 2;
        }
    }
    return count;
}

Bytes versionAnswer(std::uint8_t versionByte, const std::string& text)
{
    Bytes out{0xA4, versionByte};
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0x00);
    return out;
}

Action dmxIn(int channel, std::uint8_t value)
{
    return [=](Emulator& e) { e.setDmxIn(channel, value); };
}

const WireCase WireCases[] = {
    // Every command on a freshly started interface.
    {"NoOperation", {Bytes{0x26}}, {0xA6}},
    {"ResetInterface", {Bytes{0x22}}, {0xA2}},
    {"QueryVersion", {Bytes{0x24}}, versionAnswer(0x12, "Quillon Emulator")},
    {"EnableTx", {Bytes{0x44}}, {0xC4}},
    {"DisableTx", {Bytes{0x46}}, {0xC6}},
    {"EnableRx", {Bytes{0x64}}, {0xE4}},
    {"DisableRx", {Bytes{0x66}}, {0xE6}},
    {"SetChannelLow", {Bytes{0x48, 0x04, 0xC8}}, {0xC8}},
    {"SetChannelHigh", {Bytes{0x49, 0xFF, 0x01}}, {0xC8}},
    {"UnknownCommand", {Bytes{0x99}}, {0x84}},
    {"ZeroIsUnknown", {Bytes{0x00}}, {0x84}},
    {"UnknownIsOneByte", {Bytes{0x99, 0x48, 0x00, 0x01}}, {0x84, 0xC8}},
    // The statistics before and after DMX-In has been seen.
    {"LastChannelBeforeDmxIn", {Bytes{0x68}}, {0xF4}},
    {"FrameRateBeforeDmxIn", {Bytes{0x6A}}, {0xF4}},
    {"StartCodeBeforeDmxIn", {Bytes{0x6C}}, {0xF4}},
    {"LastChannelLow", {dmxIn(5, 1), Bytes{0x68}}, {0xE8, 0x04}},
    {"LastChannelHigh", {dmxIn(300, 7), dmxIn(2, 7), Bytes{0x68}}, {0xE9, 0x2B}},
    {"LastChannel512", {dmxIn(512, 1), Bytes{0x68}}, {0xE9, 0xFF}},
    {"FrameRate", {dmxIn(1, 1), Bytes{0x6A}}, {0xEA, 44}},
    {"StartCode", {dmxIn(1, 1), Bytes{0x6C}}, {0xEC, 0x00}},
    {"FrameRateSet", {dmxIn(1, 1), [](Emulator& e) { e.setFrameRate(30); }, Bytes{0x6A}}, {0xEA, 30}},
    {"StartCodeSet", {dmxIn(1, 1), [](Emulator& e) { e.setStartCode(0xCC); }, Bytes{0x6C}}, {0xEC, 0xCC}},
    {"LoopBackCountsAsSeen", {Bytes{0x48, 0x09, 0x01, 0x68}}, {0xC8, 0xE8, 0x09}},
    // Loop-back of DMX-Out to DMX-In.
    {"LoopBackAfterChannelSet", {Bytes{0x64, 0x48, 0x04, 0xC8}}, {0xE4, 0xC8, 0xFE, 0x04, 0xC8}},
    {"LoopBackUpperHalf", {Bytes{0x64, 0x49, 0x05, 0x80}}, {0xE4, 0xC8, 0xFF, 0x05, 0x80}},
    {"UnchangedValueNoLoopBack",
     {Bytes{0x64, 0x48, 0x04, 0xC8, 0x48, 0x04, 0xC8}},
     {0xE4, 0xC8, 0xFE, 0x04, 0xC8, 0xC8}},
    {"ZeroOnFreshChannelIsUnchanged", {Bytes{0x64, 0x48, 0x00, 0x00}}, {0xE4, 0xC8}},
    {"LoopBackOff", {[](Emulator& e) { e.setLoopback(false); }, Bytes{0x64, 0x48, 0x04, 0xC8}}, {0xE4, 0xC8}},
    {"NoLoopBackWhileRxOff", {Bytes{0x48, 0x04, 0xC8}}, {0xC8}},
    {"NoLoopBackAfterRxOff", {Bytes{0x64, 0x66, 0x48, 0x04, 0xC8}}, {0xE4, 0xE6, 0xC8}},
    {"ResetSwitchesRxOff", {Bytes{0x64, 0x22, 0x48, 0x04, 0xC8}}, {0xE4, 0xA2, 0xC8}},
    // DMX-In values given from outside.
    {"DmxInSent", {Bytes{0x64}, dmxIn(1, 64)}, {0xE4, 0xFE, 0x00, 0x40}},
    {"DmxInUpperSent", {Bytes{0x64}, dmxIn(262, 128)}, {0xE4, 0xFF, 0x05, 0x80}},
    {"DmxInWhileRxOffSendsNothing", {dmxIn(1, 64)}, {}},
    {"DmxInUnchangedSendsNothing", {Bytes{0x64}, dmxIn(1, 64), dmxIn(1, 64)}, {0xE4, 0xFE, 0x00, 0x40}},
    {"DmxInHeldWhileOffIsNotResent", {dmxIn(1, 64), Bytes{0x64}, dmxIn(1, 64)}, {0xE4}},
    {"DmxInBadChannelIgnored", {Bytes{0x64}, dmxIn(0, 1), dmxIn(513, 1)}, {0xE4}},
    // The version message and injected bytes.
    {"VersionSet", {[](Emulator& e) { e.setVersion(0xF0, "V1"); }, Bytes{0x24}}, {0xA4, 0xF0, 0x56, 0x31, 0x00}},
    {"VersionTextStopsAtZero",
     {[](Emulator& e) { e.setVersion(0x21, std::string("AB\0CD", 5)); }, Bytes{0x24}},
     {0xA4, 0x21, 0x41, 0x42, 0x00}},
    {"InjectErrors",
     {[](Emulator& e) {
         e.inject({0xFC, 0xFA});
     }},
     {0xFC, 0xFA}},
    {"InjectRawBytes",
     {[](Emulator& e) {
         e.inject({0xFE, 0x00});
     }},
     {0xFE, 0x00}},
    // Line-discipline bytes (CR, LF, XON, XOFF, ^C, DEL) must pass untouched both ways.
    {"ControlBytesPassRaw",
     {Bytes{0x64, 0x48, 0x0D, 0x0A, 0x48, 0x11, 0x13, 0x48, 0x03, 0x7F}},
     {0xE4, 0xC8, 0xFE, 0x0D, 0x0A, 0xC8, 0xFE, 0x11, 0x13, 0xC8, 0xFE, 0x03, 0x7F}},
};

class WireTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireTest, AnswersExactly)
{
    const WireCase& c = GetParam();
    Emulator emulator;
    HostPort host(emulator.start());
    std::size_t commands = 0;
    for (const auto& step : c.steps) {
        if (const auto* bytes = std::get_if<Bytes>(&step)) {
            host.write(*bytes);
            commands += commandsIn(*bytes);
        } else {
            // What the host wrote must be handled before the emulator is touched.
            ASSERT_TRUE(emulator.waitForCommands(commands, WaitLimit));
            std::get<Action>(step)(emulator);
        }
    }
    host.write({0x26});
    Bytes expected = c.expected;
    expected.push_back(0xA6);
    const Bytes got = host.read(expected.size());
    EXPECT_EQ(hex(got), hex(expected)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Emulator, WireTest, ::testing::ValuesIn(WireCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EmulatorState, FollowsTheCommands)
{
    Emulator emulator;
    HostPort host(emulator.start());
    host.write({0x44, 0x64, 0x48, 0x00, 0x0A, 0x48, 0xFF, 0x0B, 0x49, 0x00, 0x0C, 0x49, 0xFF, 0x0D, 0x49, 0xFF, 0x0D});
    ASSERT_TRUE(emulator.waitForCommands(7, WaitLimit));
    const auto out = emulator.universe();
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[255], 11);
    EXPECT_EQ(out[256], 12);
    EXPECT_EQ(out[511], 13);
    EXPECT_EQ(emulator.dmxInUniverse()[511], 13);
    EXPECT_TRUE(emulator.txEnabled());
    EXPECT_TRUE(emulator.rxEnabled());
    EXPECT_EQ(emulator.commandsReceived(), 7u);
    EXPECT_EQ(emulator.channelSets(), 5u);

    host.write({0x46, 0x66});
    ASSERT_TRUE(emulator.waitForCommands(9, WaitLimit));
    EXPECT_FALSE(emulator.txEnabled());
    EXPECT_FALSE(emulator.rxEnabled());
    // 2 acks + 5 sets + 4 loop-backs of 3 bytes + 2 acks.
    const Bytes got = host.read(2 + 5 + 12 + 2);
    EXPECT_EQ(got.size(), 21u) << hex(got);
    EXPECT_EQ(emulator.stats().bytesIn, 19u);
}

// A command split over several writes is still one command.
TEST(EmulatorState, SplitCommandIsJoined)
{
    Emulator emulator;
    HostPort host(emulator.start());
    host.write({0x48});
    host.write({0x04});
    host.write({0xC8});
    EXPECT_EQ(hex(host.read(1)), "c8");
    EXPECT_EQ(emulator.universe()[4], 200);
    EXPECT_EQ(emulator.commandsReceived(), 1u);
}

// Every value 0..255 travels unchanged both ways: as a command's value byte
// and back as the loop-back's value byte.
TEST(EmulatorState, EveryByteValuePasses)
{
    Emulator emulator;
    HostPort host(emulator.start());
    host.write({0x64});
    ASSERT_EQ(hex(host.read(1)), "e4");
    Bytes commands;
    Bytes expected;
    for (int v = 1; v <= 255; ++v) {
        const auto b = static_cast<std::uint8_t>(v);
        commands.insert(commands.end(), {0x48, b, b});
        expected.insert(expected.end(), {0xC8, 0xFE, b, b});
    }
    host.write(commands);
    EXPECT_EQ(hex(host.read(expected.size())), hex(expected));
    for (int v = 1; v <= 255; ++v) {
        EXPECT_EQ(emulator.universe()[static_cast<std::size_t>(v)], v);
    }
}

TEST(EmulatorTrace, OneLinePerCommand)
{
    std::mutex mutex;
    std::vector<std::string> lines;
    EmulatorOptions options;
    options.trace = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    };
    Emulator emulator(options);
    HostPort host(emulator.start());
    host.write({0x26, 0x22, 0x24, 0x44, 0x46, 0x64, 0x66, 0x48, 0x04, 0xC8, 0x49, 0x00, 0x00, 0x68, 0x6A, 0x6C, 0x99});
    ASSERT_TRUE(emulator.waitForCommands(13, WaitLimit));
    emulator.stop();  // the trace is written before the next turn of the loop; stopping waits for it
    const std::vector<std::string> expected = {
        "cmd 26 nop",
        "cmd 22 reset",
        "cmd 24 version",
        "cmd 44 tx on",
        "cmd 46 tx off",
        "cmd 64 rx on",
        "cmd 66 rx off",
        "cmd 48 04 c8 set 5 200",
        "cmd 49 00 00 set 257 0 unchanged",
        "cmd 68 query lastchannel",
        "cmd 6a query framerate",
        "cmd 6c query startcode",
        "cmd 99 unknown",
    };
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace quillon::emu::test
