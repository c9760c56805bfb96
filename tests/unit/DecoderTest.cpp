// The receive decoder: whole and split messages, every class of code, the
// version text cap, and the order of values when batches arrive re-entrantly.
#include "link/HWInterface.h"
#include "support/DecoderDifferential.h"
#include "support/TestPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

namespace quillon::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One notification rendered as text, e.g. "DMXValue FE 1 64".
std::string render(std::string_view source, const NotifyInfo& info)
{
    std::ostringstream out;
    out << source;
    if (const auto* r = std::get_if<DMXResponse>(&info)) {
        out << std::hex << std::uppercase << ' ' << int(r->getCode()) << std::dec << ' ' << r->getChannel() << ' '
            << int(r->getValue());
    } else if (const auto* v = std::get_if<DMXVersion>(&info)) {
        out << ' ' << v->getMajor() << '.' << v->getMinor() << " '" << v->getString() << "'";
    } else {
        out << " '" << std::get<std::string>(info) << "'";
    }
    return out.str();
}

class DecoderTest : public ::testing::Test {
protected:
    DecoderTest()
    {
        link.setNotifyHandler([this](std::string_view s, const NotifyInfo& i) {
            seen.push_back(render(s, i));
            if (onNotify) {
                onNotify(s, i);
            }
        });
    }
    void feed(const std::vector<Bytes>& batches)
    {
        for (const auto& b : batches) {
            link.ProcessReceivedData(b);
        }
    }

    TestPlatform backend;
    HWInterface link;
    std::vector<std::string> seen;
    NotifyHandler onNotify;
};

TEST_F(DecoderTest, MessagesWholeAndSplit)
{
    struct Case {
        const char* name;
        std::vector<Bytes> batches;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"value, one batch", {{0xFE, 0x00, 0x40}}, {"DMXValue FE 1 64"}},
        {"value, byte per batch", {{0xFE}, {0x00}, {0x40}}, {"DMXValue FE 1 64"}},
        {"upper-half value keeps code FE", {{0xFF, 0x05, 0x80}}, {"DMXValue FE 262 128"}},
        {"last channel, upper half", {{0xE9, 0xFF}}, {"DMXResponse E9 512 0"}},
        {"last channel, lower half", {{0xE8, 0x00}}, {"DMXResponse E8 1 0"}},
        {"frame rate carries a value", {{0xEA, 0x2C}}, {"DMXResponse EA 0 44"}},
        {"start code carries a value", {{0xEC}, {0xCC}}, {"DMXResponse EC 0 204"}},
        {"version", {{0xA4, 0x21, 0x56, 0x31, 0x00}}, {"DMXVersion 2.1 'V1'"}},
        {"version split", {{0xA4}, {0xF0, 'a'}, {'b', 0x00}}, {"DMXVersion 15.0 'ab'"}},
        {"status only", {{0xF4}}, {"DMXResponse F4 0 0"}},
        {"acknowledgements", {{0xC4, 0xE6, 0xA2}}, {"DMXResponse C4 0 0", "DMXResponse E6 0 0", "DMXResponse A2 0 0"}},
        {"framing error", {{0xFC}}, {"DMXResponse FC 0 0", "DMXError 'DMX Framing Error'"}},
        {"overflow error", {{0xFA}}, {"DMXResponse FA 0 0", "DMXError 'Hardware Overflow Error'"}},
        {"zero is unknown", {{0x00}}, {"DMXResponse 0 0 0", "DMXError 'Unknown command'"}},
        {"0x84 is unknown", {{0x84}}, {"DMXResponse 84 0 0", "DMXError 'Unknown command'"}},
        {"ack then value", {{0xC8, 0xFE, 0x01, 0x02}}, {"DMXResponse C8 0 0", "DMXValue FE 2 2"}},
        // No resynchronisation: a code byte inside a message is data.
        {"code bytes as data", {{0xFE, 0xFE, 0xFE}}, {"DMXValue FE 255 254"}},
    };
    for (const Case& c : cases) {
        HWInterface fresh;
        seen.clear();
        fresh.setNotifyHandler([this](std::string_view s, const NotifyInfo& i) { seen.push_back(render(s, i)); });
        for (const auto& b : c.batches) {
            fresh.ProcessReceivedData(b);
        }
        EXPECT_THAT(seen, ElementsAreArray(c.expected)) << c.name;
        EXPECT_EQ(fresh.ProcessingMode(), DecoderState::WaitCode) << c.name;
    }
}

TEST_F(DecoderTest, VersionTextIsCappedAt99Characters)
{
    Bytes message{0xA4, 0x12};
    std::string text;
    for (int i = 0; i < 150; ++i) {
        const char c = static_cast<char>('A' + i % 26);
        message.push_back(static_cast<std::uint8_t>(c));
        text.push_back(c);
    }
    message.push_back(0x00);
    feed({message, {0xA4, 0x12, 'z', 0x00}});
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0], "DMXVersion 1.2 '" + text.substr(0, 99) + "'");
    EXPECT_EQ(seen[1], "DMXVersion 1.2 'z'") << "the text starts empty for the next version";
}

TEST_F(DecoderTest, LogsTwoLinesPerByte)
{
    feed({{0xFE, 0x00}});
    EXPECT_THAT(backend.logLines(),
                ElementsAre("[HWInterface] ProcessReceivedData: Received new data (Debuglevel 3)",
                            "[HWInterface] ProcessReceivedData: Processing byte 0 of 1 (value=254) (Debuglevel 3)",
                            "[HWInterface] ProcessReceivedData: Current processing mode: 0 (Debuglevel 3)",
                            "[HWInterface] ProcessReceivedData: Processing byte 1 of 1 (value=0) (Debuglevel 3)",
                            "[HWInterface] ProcessReceivedData: Current processing mode: 3 (Debuglevel 3)"));
}

// A listener that runs a nested event loop (a message box) may see the next
// batch arrive. It is decoded after the batch under way, so values reach the
// listener in the order they were received.
TEST_F(DecoderTest, ReentrantBatchIsDecodedAfterTheBatchUnderWay)
{
    bool injected = false;
    onNotify = [&](std::string_view source, const NotifyInfo&) {
        if (source == "DMXValue" && !injected) {
            injected = true;
            link.ProcessReceivedData(Bytes{0xFE, 0x00, 0x03});
            EXPECT_EQ(seen.size(), 1U) << "nothing may be decoded inside the listener";
        }
    };
    feed({{0xFE, 0x00, 0x01, 0xFE, 0x00, 0x02}});
    EXPECT_THAT(seen, ElementsAre("DMXValue FE 1 1", "DMXValue FE 1 2", "DMXValue FE 1 3"));

    const auto log = backend.logLines();
    const auto starts =
        std::count(log.begin(), log.end(), "[HWInterface] ProcessReceivedData: Received new data (Debuglevel 3)");
    EXPECT_EQ(starts, 2) << "the queued batch is logged as a batch of its own";
    EXPECT_EQ(log.back(), "[HWInterface] ProcessReceivedData: Current processing mode: 4 (Debuglevel 3)");
}

std::vector<std::string> dmxInSeen(int first, int count)
{
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i) {
        out.push_back("DMXValue FE " + std::to_string(i % 256 + 1) + ' ' + std::to_string(i % 251));
    }
    return out;
}

// The waiting input has a bound, but a caller that hands over one buffer past
// it lets nothing else run until it is decoded: every value arrives.
TEST_F(DecoderTest, OneBufferPastTheBoundIsDecodedWhole)
{
    const int count = static_cast<int>(Decoder::MaxWaitingBytes) / 3 * 2 + 7;
    link.ProcessReceivedData(dmxIn(0, count));
    EXPECT_THAT(seen, ElementsAreArray(dmxInSeen(0, count)));
}

// Input that arrives faster than it is decoded (here from inside a listener,
// as a nested loop delivers it) is bounded: the oldest goes, and one
// notification says how much was lost. What is kept arrives in order.
TEST_F(DecoderTest, InputPastTheBoundLosesTheOldestAndSaysHowMuch)
{
    const int values = static_cast<int>(Decoder::MaxWaitingBytes) / 3;
    const Bytes burst = dmxIn(0, values);
    bool injected = false;
    onNotify = [&](std::string_view, const NotifyInfo&) {
        if (!injected) {
            injected = true;
            link.ProcessReceivedData(burst);
        }
    };
    feed({{0xFE, 0x10, 0x01, 0xFE, 0x11, 0x02}});

    auto expected = std::vector<std::string>{"DMXValue FE 17 1"};
    const auto kept = dmxInSeen(0, values);
    expected.insert(expected.end(), kept.begin(), kept.end());
    // The second value waiting in the first batch is the oldest 3 bytes.
    expected.push_back("DMXError 'Input overrun: 3 bytes dropped that arrived faster than they could be handled'");
    EXPECT_THAT(seen, ElementsAreArray(expected));
    EXPECT_EQ(link.ProcessingMode(), DecoderState::WaitCode);
}

// A drop that ends inside a message: the rest of that message goes with it
// and decoding goes on at the next message's code. Here the cut message's
// address byte is itself a value message's code, so a decoder that guessed
// where the next message begins would read a value nobody sent, and go on
// reading the stream out of step.
TEST_F(DecoderTest, DropEndingInsideAMessageGoesOnAtTheNextMessage)
{
    std::vector<std::string> got;
    Decoder decoder([&](std::string_view s, const NotifyInfo& i) { got.push_back(render(s, i)); });
    const int values = static_cast<int>(Decoder::MaxWaitingBytes) / 3;
    decoder.receive(Bytes{0xFE, 0xFE, 0x05});  // channel 255 = 5
    decoder.receive(dmxIn(1, values - 1));     // up to the bound: nothing dropped yet
    decoder.receive(Bytes{0xFE});              // one byte past it: the first byte goes
    while (decoder.decodeWaiting(ReceivePump::BatchBytes)) {
    }
    decoder.receive(Bytes{0x05, 0x07});
    while (decoder.decodeWaiting(ReceivePump::BatchBytes)) {
    }

    auto expected = dmxInSeen(1, values - 1);
    expected.push_back("DMXError 'Input overrun: 3 bytes dropped that arrived faster than they could be handled'");
    expected.push_back("DMXValue FE 6 7");
    EXPECT_THAT(got, ElementsAreArray(expected));
}

// The port opened again (a reopen, or another port picked) while input of
// the old one still waited: that input is decoded as it began, and the new
// port's bytes begin a message, so no value is made of the two.
TEST_F(DecoderTest, NewStreamBeginsAfterTheInputThatWaits)
{
    struct Case {
        const char* name;
        Bytes decodedBefore;  // decoded before the port opened again
        Bytes stillWaiting;   // the old port's, not decoded yet
        std::vector<std::string> expected;
    };
    const Bytes fromNewPort{0xFE, 0x06, 0x0A};
    const Case cases[] = {
        {"a message split around the reopen",
         {0xFE, 0x04, 0x09, 0xFE},
         {0x05, 0x0B},
         {"DMXValue FE 5 9", "DMXValue FE 6 11", "DMXValue FE 7 10"}},
        {"the old port ended inside a message",
         {},
         {0xFE, 0x04, 0x09, 0xFE, 0x05},
         {"DMXValue FE 5 9", "DMXValue FE 7 10"}},
        {"nothing waits", {0xFE, 0x04}, {}, {"DMXValue FE 7 10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        Decoder decoder([&](std::string_view s, const NotifyInfo& i) { got.push_back(render(s, i)); });
        decoder.receive(c.decodedBefore);
        decoder.decodeWaiting(c.decodedBefore.size());
        decoder.receive(c.stillWaiting);
        decoder.reset();
        decoder.receive(fromNewPort);
        while (decoder.decodeWaiting(ReceivePump::BatchBytes)) {
        }
        EXPECT_THAT(got, ElementsAreArray(c.expected));
        EXPECT_EQ(decoder.ProcessingMode(), DecoderState::WaitCode);
    }
}

// The decoder that drops what waits past its bound against the same one fed
// byte by byte, over ports opened one after another (some ending inside a
// message) in random batches, with a bound of a few messages so that drops
// come often: what is not dropped comes out the same, a message that lost a
// byte is lost whole and counted, and a fresh port begins at its first byte.
// No backend: the decoder runs untimed.
TEST(DecoderDifferentialTest, DroppingDecoderAgreesWithTheByteByByteOne)
{
    std::vector<std::string> failures;
    for (unsigned seed = 1; seed <= 1000; ++seed) {
        std::mt19937 random(seed);
        const auto pick = [&](std::size_t lo, std::size_t hi) {
            return std::uniform_int_distribution<std::size_t>(lo, hi)(random);
        };
        if (const std::string difference = compareDroppingDecoder(pick); !difference.empty()) {
            failures.push_back("seed " + std::to_string(seed) + ": " + difference);
        }
    }
    EXPECT_THAT(failures, ElementsAre());
}

// Every one of the 256 code bytes, alone: the decoder and the response texts
// read the code table, and this independent list of the interface's message
// lengths checks both against it.
TEST_F(DecoderTest, EveryCodeByteStartsTheRightMessage)
{
    const std::set<int> singleByte = {0xC8, 0xCA, 0xCC, 0xF4, 0xCE, 0xF6, 0xF8, 0xA6,
                                      0xA2, 0xE2, 0xE4, 0xE6, 0xC2, 0xC4, 0xC6};
    const std::set<int> longer = {0xFE, 0xFF, 0xE8, 0xE9, 0xEA, 0xEC, 0xA4};
    for (int code = 0; code < 256; ++code) {
        HWInterface fresh;
        seen.clear();
        fresh.setNotifyHandler([this](std::string_view s, const NotifyInfo& i) { seen.push_back(render(s, i)); });
        const Bytes one{static_cast<std::uint8_t>(code)};
        fresh.ProcessReceivedData(one);
        std::ostringstream response;
        response << "DMXResponse " << std::hex << std::uppercase << code << " 0 0";
        if (longer.count(code) != 0) {
            EXPECT_THAT(seen, ElementsAre()) << "code " << code;
            EXPECT_NE(fresh.ProcessingMode(), DecoderState::WaitCode) << "code " << code;
        } else if (singleByte.count(code) != 0) {
            EXPECT_THAT(seen, ElementsAre(response.str())) << "code " << code;
        } else if (code == 0xFC) {
            EXPECT_THAT(seen, ElementsAre(response.str(), "DMXError 'DMX Framing Error'"));
        } else if (code == 0xFA) {
            EXPECT_THAT(seen, ElementsAre(response.str(), "DMXError 'Hardware Overflow Error'"));
        } else {
            EXPECT_THAT(seen, ElementsAre(response.str(), "DMXError 'Unknown command'")) << "code " << code;
        }
        const bool hasText = longer.count(code) + singleByte.count(code) != 0 || code == 0xFC || code == 0xFA ||
                             code == 0x84 || code == 0xA3;
        EXPECT_EQ(HWInterface::responseText(static_cast<std::uint8_t>(code)) != "?", hasText) << "code " << code;
    }
}

ReceiveState state(DecoderState mode, std::uint8_t lastCode = 0, std::int32_t address = 0, std::uint8_t versionByte = 0,
                   std::string versionText = {})
{
    return {mode, lastCode, address, versionByte, std::move(versionText)};
}

ReceivedMessage completed(MessageKind kind, std::uint8_t code = 0, std::int32_t channel = 0, std::uint8_t value = 0,
                          std::uint8_t versionByte = 0, std::string versionText = {})
{
    return {kind, code, channel, value, versionByte, std::move(versionText)};
}

// The receive state machine alone, one byte from a given state: the state it
// goes on in and the message the byte completes. Decoding and stepping
// through dropped input both take these steps.
TEST(ReceiveStepTest, OneByteFromEachState)
{
    using enum DecoderState;
    const std::string full(MaxVersionText, 'v');
    struct Case {
        const char* name;
        ReceiveState from;
        std::uint8_t byte;
        ReceiveState to;
        ReceivedMessage message;
    };
    const std::vector<Case> cases = {
        {"value code, upper half", {}, 0xFF, state(WaitAddress, 0xFF, 256), {}},
        {"last channel code", {}, 0xE8, state(WaitAddress, 0xE8, 0), {}},
        {"statistics code", state(WaitCode, 0, 77), 0xEA, state(WaitAddress, 0xEA, 0), {}},
        {"version code", {}, 0xA4, state(WaitVersionByte, 0xA4), {}},
        {"single byte", state(WaitCode, 0xFE, 5), 0xC8, state(WaitCode, 0xC8, 5),
         completed(MessageKind::Response, 0xC8)},
        {"unknown code", {}, 0x84, state(WaitCode, 0x84), completed(MessageKind::Response, 0x84)},
        {"value address", state(WaitAddress, 0xFF, 256), 0x05, state(WaitValue, 0xFF, 261), {}},
        {"value", state(WaitValue, 0xFF, 261), 0x80, state(WaitCode, 0xFF, 261),
         completed(MessageKind::Value, 0, 262, 0x80)},
        {"last channel", state(WaitAddress, 0xE9, 256), 0xFF, state(WaitCode, 0xE9, 511),
         completed(MessageKind::Response, 0xE9, 512)},
        {"statistics byte", state(WaitAddress, 0xEA, 0), 0x2C, state(WaitCode, 0xEA, 44),
         completed(MessageKind::Response, 0xEA, 0, 44)},
        {"version byte", state(WaitVersionByte, 0xA4), 0x21, state(ReadVersionText, 0xA4, 0, 0x21), {}},
        {"code byte as text",
         state(ReadVersionText, 0xA4, 0, 0x21, "a"),
         0xFE,
         state(ReadVersionText, 0xA4, 0, 0x21, "a\xFE"),
         {}},
        {"text past the cap",
         state(ReadVersionText, 0xA4, 0, 0x21, full),
         'x',
         state(ReadVersionText, 0xA4, 0, 0x21, full),
         {}},
        {"text ends", state(ReadVersionText, 0xA4, 0, 0x21, "V1"), 0x00, state(WaitCode, 0xA4, 0, 0x21, ""),
         completed(MessageKind::Version, 0, 0, 0, 0x21, "V1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Transition t = step(c.from, c.byte);
        EXPECT_EQ(t.next.mode, c.to.mode);
        EXPECT_EQ(t.next.lastCode, c.to.lastCode);
        EXPECT_EQ(t.next.address, c.to.address);
        EXPECT_EQ(t.next.versionByte, c.to.versionByte);
        EXPECT_EQ(t.next.versionText, c.to.versionText);
        EXPECT_EQ(t.message.kind, c.message.kind);
        EXPECT_EQ(t.message.code, c.message.code);
        EXPECT_EQ(t.message.channel, c.message.channel);
        EXPECT_EQ(t.message.value, c.message.value);
        EXPECT_EQ(t.message.versionByte, c.message.versionByte);
        EXPECT_EQ(t.message.versionText, c.message.versionText);
    }
}

}  // namespace
}  // namespace quillon::test
