// The link's output side: bytes on the wire, the value cache, the open-port
// check, and port handling.
#include "link/HWInterface.h"
#include "support/TestPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillon::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives an HWInterface against a fake serial control and compares what comes out on three sides:
// bytes written, log lines and notifications. The fixture's constructor creates the control and
// records notices, but leaves the link without a control, so the init and port tests can start
// from nothing. openLink attaches the control, opens the port and then empties the records, so the
// tests that use it see just what their own calls cause. The records keep growing until they are
// cleared, which is why loops clear them before each case. Notes compare by source and text
// together.
struct Note {
    std::string source;
    std::string text;
    bool operator==(const Note&) const = default;
};

class HWInterfaceSendTest : public ::testing::Test {
protected:
    HWInterfaceSendTest()
    {
        // serial must be copied right after this call: creating another control makes
        // backend.serial point to that one, as the test that moves an open port relies on.
        control = backend.createSerialControl();
        serial = backend.serial;
        link.setNotifyHandler([this](std::string_view source, const NotifyInfo& info) {
            // get_if gives null when the notice carries something other than text. Such a notice
            // is still recorded, with an empty text, so its source can be checked.
            const auto* text = std::get_if<std::string>(&info);
            notes.push_back({std::string(source), text != nullptr ? *text : std::string()});
        });
    }

public:
    void openLink(std::uint8_t port = 1)
    {
        link.setComControl(serial);
        link.setComPort(port);
        // ASSERT_TRUE needs a function returning void, and on failure it leaves openLink, not the
        // test that called it.
        ASSERT_TRUE(link.init());
        // Clearing has to come after init, which itself logs its steps and reports the opened
        // port; otherwise those entries would break the exact lists the tests compare.
        serial->clearWrites();
        notes.clear();
        backend.clearLog();
    }

    // These are public because the lambdas in the cache test reach them through a plain
    // HWInterfaceSendTest reference, which protected access from a derived test class would not
    // allow. Members are destroyed in reverse order, so link goes before control and can still
    // close its port.
    TestPlatform backend;
    std::unique_ptr<SerialControl> control;
    FakeSerial* serial = nullptr;
    HWInterface link;
    std::vector<Note> notes;
};

// Channels count from 1, the wire address from 0, and the address's ninth bit travels in the
// command's lowest bit. Channel 256 becomes address 255, sent as 0x48 0xFF; channel 257 becomes
// 256, sent as 0x49 0x00. The log shows the command and address byte as sent, while lastValue
// takes the channel counted from 1.
TEST_F(HWInterfaceSendTest, ChannelCommandsOnTheWire)
{
    openLink();
    struct Case {
        int channel;
        std::uint8_t value;
        Bytes wire;
        std::string log;
    };
    const Case cases[] = {
        {1,
         64,
         {0x48, 0x00, 0x40},
         "[HWInterface] SendCommandAddressValue: Command=72, Channel=0, Value=64 (Debuglevel 3)"},
        {5,
         200,
         {0x48, 0x04, 0xC8},
         "[HWInterface] SendCommandAddressValue: Command=72, Channel=4, Value=200 (Debuglevel 3)"},
        {256,
         10,
         {0x48, 0xFF, 0x0A},
         "[HWInterface] SendCommandAddressValue: Command=72, Channel=255, Value=10 (Debuglevel 3)"},
        {257,
         10,
         {0x49, 0x00, 0x0A},
         "[HWInterface] SendCommandAddressValue: Command=73, Channel=0, Value=10 (Debuglevel 3)"},
        {512,
         255,
         {0x49, 0xFF, 0xFF},
         "[HWInterface] SendCommandAddressValue: Command=73, Channel=255, Value=255 (Debuglevel 3)"},
    };
    for (const Case& c : cases) {
        serial->clearWrites();
        backend.clearLog();
        link.SendCommandAddressValue(SetChannelValue, c.channel, c.value);
        EXPECT_THAT(serial->writes, ElementsAre(c.wire)) << "channel " << c.channel;
        EXPECT_THAT(backend.logLines(), ElementsAre(c.log)) << "channel " << c.channel;
        EXPECT_EQ(link.lastValue(c.channel), c.value) << "channel " << c.channel;
    }
}

TEST_F(HWInterfaceSendTest, ChannelsOutsideTheUniverseWriteAndLogNothing)
{
    openLink();
    // 0 and 513 are the neighbours of the valid range 1 to 512. The large number shows that the
    // range is checked before the address is cut to a byte: 100000 - 1 is 0x1869F, whose low byte
    // 0x9F would look like a good address.
    for (int channel : {0, 513, -1, 100000}) {
        link.SendCommandAddressValue(SetChannelValue, channel, 1);
        link.SendCommandAddress(0x50, channel);
    }
    EXPECT_THAT(serial->writes, IsEmpty());
    EXPECT_THAT(backend.logLines(), IsEmpty());
}

TEST_F(HWInterfaceSendTest, GenericSendersAddressAndValue)
{
    openLink();
    // Channel 300 is address 299, or 0x12B: the high bit turns command 0x50 into 0x51 (81 in the
    // log) and the low byte is 0x2B, which is 43.
    link.SendCommandAddress(0x50, 300);
    link.SendCommandValue(0x52, 7);
    link.SendCommand(QueryVersion);
    EXPECT_THAT(serial->writes, ElementsAre(Bytes{0x51, 43}, Bytes{0x52, 7}, Bytes{0x24}));
    EXPECT_THAT(backend.logLines(),
                ElementsAre("[HWInterface] SendCommandAddress: Command=81, Channel=43 (Debuglevel 3)",
                            "[HWInterface] SendCommandValue: Command=82, Value=7 (Debuglevel 3)",
                            "[HWInterface] SendCommand: Command=36 (Debuglevel 3)"));
}

TEST_F(HWInterfaceSendTest, UnchangedValueOnlyLogsAlreadyAtValue)
{
    openLink();
    link.SendCommandAddressValue(SetChannelValue, 5, 200);
    serial->clearWrites();
    backend.clearLog();
    // The skip message names the channel as the caller gave it, 5, where the line for a written
    // value shows the wire address, 4.
    link.SendCommandAddressValue(SetChannelValue, 5, 200);
    EXPECT_THAT(serial->writes, IsEmpty());
    EXPECT_THAT(
        backend.logLines(),
        ElementsAre(
            "[HWInterface] SendCommandAddressValue: Channel 5 is already at value 200, skipping (Debuglevel 2)"));

    // Other commands through the same sender never touch the cache.
    link.SendCommandAddressValue(0x50, 5, 200);
    EXPECT_THAT(serial->writes, ElementsAre(Bytes{0x50, 0x04, 0xC8}));
}

// Which operations clear the cache: a value cached before the operation is
// written again afterwards only if the cache was cleared.
TEST_F(HWInterfaceSendTest, CacheIsClearedByInitAndEnableTxOnly)
{
    struct Case {
        const char* name;
        std::function<void(HWInterfaceSendTest&)> operation;
        bool clears;
    };
    const Case cases[] = {
        {"EnableTx", [](HWInterfaceSendTest& t) { t.link.SendCommand(EnableTx); }, true},
        {"init", [](HWInterfaceSendTest& t) { t.link.init(); }, true},
        {"DisableTx", [](HWInterfaceSendTest& t) { t.link.SendCommand(DisableTx); }, false},
        {"shutdown and reopen",
         [](HWInterfaceSendTest& t) {
             // The port is reopened on the control directly, because going through init would
             // clear the cache and hide whether shutdown does.
             t.link.shutdown();
             t.serial->setPortOpen(true);
         },
         false},
        {"EnableRx", [](HWInterfaceSendTest& t) { t.link.SendCommand(EnableRx); }, false},
    };
    openLink();
    for (const Case& c : cases) {
        // The round before leaves 77 cached, so a zero goes first to make 77 a real change before
        // the operation runs.
        link.SendCommandAddressValue(SetChannelValue, 9, 0);
        link.SendCommandAddressValue(SetChannelValue, 9, 77);
        c.operation(*this);
        // The operation may have written a command byte of its own, which must not count as the
        // repeated value.
        serial->clearWrites();
        link.SendCommandAddressValue(SetChannelValue, 9, 77);
        EXPECT_EQ(serial->writes.size(), c.clears ? 1U : 0U) << c.name;
        // This holds either way: the value was kept throughout, or it was forgotten and has just
        // been written again.
        EXPECT_EQ(link.lastValue(9), 77) << c.name;
    }
}

TEST_F(HWInterfaceSendTest, EverySenderIsSilentWhileThePortIsClosed)
{
    openLink();
    link.SendCommandAddressValue(SetChannelValue, 3, 30);
    link.shutdown();
    serial->clearWrites();
    backend.clearLog();

    // Sent on an open port, EnableTx clears the cache. That channel 3 still reads 30 at the end
    // shows that a dropped EnableTx leaves the cache alone too.
    link.SendCommand(EnableTx);
    link.SendCommandAddress(0x50, 3);
    link.SendCommandValue(0x52, 3);
    link.SendCommandAddressValue(SetChannelValue, 3, 99);

    EXPECT_THAT(serial->writes, IsEmpty());
    EXPECT_THAT(backend.logLines(), IsEmpty());
    EXPECT_EQ(link.lastValue(3), 30) << "the closed-port check comes before the cache";
}

TEST_F(HWInterfaceSendTest, InitWithoutControlReportsError)
{
    // The missing control is noticed before the first log line about opening, so just the error is
    // reported.
    EXPECT_FALSE(link.init());
    EXPECT_THAT(notes, ElementsAre(Note{"DMXError", "Unable to open HW: no ComControl was set"}));
    EXPECT_THAT(backend.logLines(), IsEmpty());
}

TEST_F(HWInterfaceSendTest, InitOpensAndReports)
{
    // openLink is not used here, since it would wipe the very notes and log lines being checked.
    link.setComControl(serial);
    link.setComPort(4);
    EXPECT_TRUE(link.init());
    EXPECT_TRUE(serial->portOpen());
    EXPECT_EQ(serial->commPort(), 4);
    EXPECT_THAT(notes, ElementsAre(Note{"DMXDebug", "Opened HW at port 4"}));
    EXPECT_THAT(backend.logLines(), ElementsAre("[HWInterface] init: Trying to open port (Debuglevel 2)",
                                                "[HWInterface] init: Port opened (Debuglevel 2)",
                                                "[HWInterface] init: Init completed (Debuglevel 2)"));
}

TEST_F(HWInterfaceSendTest, InitThatCannotOpenReportsPortNumber)
{
    // The control can fail in two ways, by staying closed or by throwing. Both must end in the
    // same false result and the same text, so no exception leaves init.
    for (bool throws : {false, true}) {
        notes.clear();
        serial->failOpen = !throws;
        serial->throwOnOpen = throws;
        link.setComControl(serial);
        link.setComPort(7);
        EXPECT_FALSE(link.init());
        EXPECT_THAT(notes, ElementsAre(Note{"DMXError", "Unable to open HW at port 7: port was not opened"}));
        // Later sends are dropped.
        link.SendCommand(NoOperation);
        EXPECT_THAT(serial->writes, IsEmpty());
    }
}

// init on a port that is open keeps it open and forgets the cache; the
// interface's stream goes on, so a message under way is read to its end.
// A port opened afresh begins a new stream: the decoder starts over.
TEST_F(HWInterfaceSendTest, InitOnAnOpenPortKeepsItAndItsStreamAFreshOpenStartsOver)
{
    openLink();
    link.SendCommandAddressValue(SetChannelValue, 2, 5);
    link.ProcessReceivedData(Bytes{0xFE, 0x04});  // half a DMX-In value
    EXPECT_TRUE(link.init());
    EXPECT_EQ(serial->opens, 1);
    EXPECT_EQ(link.lastValue(2), 0);
    // Drops anything init reported, so that the one note counted below can come just from the byte
    // that completes the value.
    notes.clear();
    link.ProcessReceivedData(Bytes{0x09});
    // 0x09 alone completes a value only if the decoder still holds 0xFE 0x04 from before init.
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0].source, "DMXValue");
    EXPECT_EQ(link.ProcessingMode(), DecoderState::WaitCode);

    // Leaves the decoder in the middle of a version text, so both its state and the text collected
    // so far have something to lose when the port is opened afresh.
    link.ProcessReceivedData(Bytes{0xA4, 0x21, 'x'});
    EXPECT_EQ(link.ProcessingMode(), DecoderState::ReadVersionText);
    link.shutdown();
    EXPECT_TRUE(link.init());
    EXPECT_EQ(serial->opens, 2);
    EXPECT_EQ(link.ProcessingMode(), DecoderState::WaitCode);
    EXPECT_EQ(link.VersionText(), "");
}

TEST_F(HWInterfaceSendTest, ComPortLetWhileOpenReopensOnTheNewPort)
{
    openLink(1);
    link.SendCommandAddressValue(SetChannelValue, 2, 5);
    // A new number on an open port closes it, renumbers it and runs init again, which is why the
    // cached 5 is gone. The two opens are the one from openLink and this one.
    link.setComPort(6);
    EXPECT_EQ(serial->closes, 1);
    EXPECT_EQ(serial->opens, 2);
    EXPECT_EQ(serial->commPort(), 6);
    EXPECT_TRUE(serial->portOpen());
    EXPECT_EQ(link.lastValue(2), 0);
    EXPECT_THAT(notes, ElementsAre(Note{"DMXDebug", "Opened HW at port 6"}));

    // The new port cannot be opened: closed, renumbered, and the error reported.
    notes.clear();
    serial->failOpen = true;
    link.setComPort(8);
    EXPECT_FALSE(serial->portOpen());
    EXPECT_EQ(link.ComPort(), 8);
    EXPECT_THAT(notes, ElementsAre(Note{"DMXError", "Unable to open HW at port 8: port was not opened"}));
}

TEST_F(HWInterfaceSendTest, ComPortLetNoOpCases)
{
    // No control attached: the number is not stored.
    link.setComPort(5);
    EXPECT_EQ(link.ComPort(), 0);

    // The current number: nothing happens, open or closed.
    link.setComControl(serial);
    link.setComPort(3);
    // The count is taken after the first assignment and compared with itself later, so the test
    // does not depend on how often attaching and numbering set the control's port.
    const auto portsSet = serial->portsSet.size();
    link.setComPort(3);
    EXPECT_EQ(serial->portsSet.size(), portsSet);
    ASSERT_TRUE(link.init());
    link.setComPort(3);
    EXPECT_EQ(serial->closes, 0);

    // A renumbering error is swallowed; the number is still stored.
    link.shutdown();
    serial->throwOnPort = true;
    link.setComPort(4);
    EXPECT_EQ(link.ComPort(), 4);
}

TEST_F(HWInterfaceSendTest, PortZeroKeepsTheControlsInitialPort)
{
    link.setComControl(serial);
    link.setComPort(0);
    EXPECT_TRUE(link.init());
    // Zero is not passed on, so the control stays at its own port 1, while the notice still gives
    // the link's number, 0.
    EXPECT_EQ(serial->commPort(), 1);
    EXPECT_THAT(notes, ElementsAre(Note{"DMXDebug", "Opened HW at port 0"}));
}

TEST_F(HWInterfaceSendTest, ComControlSetMovesAnOpenPortToTheNewControl)
{
    openLink(2);
    auto otherControl = backend.createSerialControl();
    FakeSerial* other = backend.serial;
    link.setComControl(other);
    EXPECT_FALSE(serial->portOpen());
    EXPECT_TRUE(other->portOpen());
    EXPECT_EQ(other->commPort(), 2);
    EXPECT_EQ(link.ComControl(), other);
    // Detaching closes the port and also makes the link let go of otherControl, which is destroyed
    // at the end of this test, before the fixture's link.
    link.setComControl(nullptr);
    EXPECT_FALSE(other->portOpen());
}

TEST_F(HWInterfaceSendTest, TeardownClosesThePort)
{
    // A second link is used because the fixture's own outlives the test body. That one never gets
    // a control here, so the close can come just from link2.
    auto link2 = std::make_unique<HWInterface>();
    link2->setComControl(serial);
    link2->setComPort(2);
    ASSERT_TRUE(link2->init());
    link2.reset();
    EXPECT_FALSE(serial->portOpen());
}

TEST_F(HWInterfaceSendTest, LookupResponseTextsAndLogLine)
{
    const std::pair<std::uint8_t, const char*> cases[] = {
        {0xFE, "DMX Value"},
        {0xFF, "DMX Value"},
        {0xEA, "DMX Monitor: Frames Per Seconds"},
        {0xE9, "DMX Monitor: Last Code"},
        {0xC2, "RX: Sest Start Code"},
        {0xFA, "Hardware Overflow"},
        {0x84, "Unknown Command"},
        {0xA3, "Reset Failed"},
        {0x00, "?"},
        {0x48, "?"},
    };
    // Codes without a text give "?" and are logged all the same. The log shows the code in
    // decimal, so 0xFE appears as "Response code 254=DMX Value".
    for (const auto& [code, text] : cases) {
        backend.clearLog();
        const std::uint8_t response = code;
        EXPECT_EQ(link.lookupResponse(response), text) << int(code);
        EXPECT_THAT(backend.logLines(), ElementsAre("[HWInterface] lookupResponse: Response code " +
                                                    std::to_string(code) + "=" + text + " (Debuglevel 2)"));
    }
}

}  // namespace
}  // namespace quillon::test
