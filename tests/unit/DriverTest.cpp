// The host-facing class: lifecycle, output, settings and the handling of the
// link's notifications, against the serial double and an in-memory store.
#include "driver/ConfigDialog.h"
#include "driver/clsOutputDriver.h"
#include "driver/modMain.h"
#include "platform/PlatformError.h"
#include "support/RecordingHelper.h"
#include "support/TestPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillon::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string App = "Velomar";
const std::string File = "Quillon.dll";
// The settings store is keyed by application, section and key. The driver is given App and File at
// init and must arrive at this same section, so a change to File has to be made here too, or
// seeded settings would not be found.
const std::string Section = "Plugins\\Quillon.dll";

// Members are built in the order they are declared and destroyed in reverse, so the platform
// double exists before the driver and outlives it. The texts and direction flags in modMain() are
// not members: they are shared by every driver a test creates.
class DriverTest : public ::testing::Test {
protected:
    // The hook captures this, which is sound because the fixture holds the helper and lives
    // through the whole test.
    DriverTest()
    {
        helper->onCall = [this] { logLengthAtCall.push_back(backend.logLines().size()); };
    }
    // Call this before initDriver(), because init is the step that reads the settings; Enable does
    // not read them again.
    void store(const std::string& key, const std::string& value)
    {
        backend.settingsStore.values[{App, Section, key}] = value;
    }
    // A key that was never written gives nullopt, which keeps it apart from one stored as empty
    // text. Using find rather than operator[] also avoids adding the key by looking for it.
    std::optional<std::string> stored(const std::string& key)
    {
        const auto it = backend.settingsStore.values.find({App, Section, key});
        return it == backend.settingsStore.values.end() ? std::nullopt : std::optional(it->second);
    }
    // init returns false on success and reports a bad or unreadable setting by throwing, so false
    // is the result to expect here. Term and Configure return false on success as well, while
    // Enable, Disable and SetChannel return true.
    void initDriver() { EXPECT_FALSE(driver.init(App, File, helper)); }
    FakeSerial& serial() { return *backend.serial; }

    TestPlatform backend;
    std::shared_ptr<RecordingHelper> helper = std::make_shared<RecordingHelper>();
    // The log's length at each call to the helper, so a test can tell what
    // was logged before the call.
    std::vector<std::size_t> logLengthAtCall;
    clsOutputDriver driver;
};

TEST_F(DriverTest, EnableSendsResetAndTheDirectionsFromTheSettings)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        Bytes wire;
    };
    // Each case expects 0x26 and 0x22 first, then one byte per direction: 0x44 or 0x46 for DMX-Out
    // on or off, 0x64 or 0x66 for DMX-In. With nothing stored both directions are on. Text is
    // accepted in any mix of case, and numbers count as flags: "0" is off and "-1" is on.
    const Case cases[] = {
        {"nothing stored", {}, {0x26, 0x22, 0x44, 0x64}},
        {"both off", {{"DMXOutActive", "False"}, {"DMXInActive", "False"}}, {0x26, 0x22, 0x46, 0x66}},
        {"numeric text", {{"DMXOutActive", "0"}, {"DMXInActive", "-1"}}, {0x26, 0x22, 0x46, 0x64}},
        {"letter case", {{"DMXOutActive", "tRUE"}, {"DMXInActive", "FALSE"}}, {0x26, 0x22, 0x44, 0x66}},
    };
    for (const Case& c : cases) {
        // A platform of its own gives each case an empty store, an empty write record and an empty
        // list of reads. It is declared before the driver so that it is destroyed after it.
        TestPlatform local;
        for (const auto& [key, value] : c.settings) {
            local.settingsStore.values[{App, Section, key}] = value;
        }
        clsOutputDriver d;
        EXPECT_FALSE(d.init(App, File, nullptr)) << c.name;
        EXPECT_TRUE(d.Enable()) << c.name;
        EXPECT_EQ(local.serial->written(), c.wire) << c.name;
        EXPECT_EQ(local.serial->commPort(), 1) << c.name;
        // The list covers init and Enable together, so it also shows that each key is read once
        // and in this order.
        EXPECT_THAT(local.settingsStore.reads, ElementsAre("ComPort", "DMXOutActive", "DMXInActive")) << c.name;
    }
}

TEST_F(DriverTest, LifecycleLogLines)
{
    initDriver();
    EXPECT_TRUE(driver.Enable());
    // The link's DMXDebug notification is handled between "Port opened" and "Init completed", so
    // the handler has to be connected before the port is opened. Commands are logged in decimal:
    // 38, 34, 68 and 100 are the bytes 0x26, 0x22, 0x44 and 0x64.
    EXPECT_THAT(
        backend.logLines(),
        ElementsAre(
            "[clsOutputDriver] Init: Loading main form (Debuglevel 2)",
            "[clsOutputDriver] Init: Creating driver objects (Debuglevel 2)",
            "[clsOutputDriver] Init: Loading settings (Debuglevel 2)", "[clsOutputDriver] Init: Done. (Debuglevel 2)",
            "[clsOutputDriver] Enable: Checking if hardware-object exists (Debuglevel 2)",
            "[clsOutputDriver] Enable: Initializing hardware (Debuglevel 2)",
            "[HWInterface] init: Trying to open port (Debuglevel 2)", "[HWInterface] init: Port opened (Debuglevel 2)",
            "[clsOutputDriver] Hardware_Notify: Source=DMXDebug (Debuglevel 2)",
            "[clsOutputDriver] Hardware_Notify: DMXDebug=Opened HW at port 1 (Debuglevel 2)",
            "[HWInterface] init: Init completed (Debuglevel 2)", "[HWInterface] SendCommand: Command=38 (Debuglevel 3)",
            "[HWInterface] SendCommand: Command=34 (Debuglevel 3)",
            "[HWInterface] SendCommand: Command=68 (Debuglevel 3)",
            "[HWInterface] SendCommand: Command=100 (Debuglevel 3)",
            "[clsOutputDriver] SetInterfaceParams: Done. (Debuglevel 2)",
            "[clsOutputDriver] Enable: Done. (Debuglevel 2)"));
}

TEST_F(DriverTest, SharedStateAfterInit)
{
    // The shared state can hold text from an earlier session. Stale values are planted so that the
    // checks below fail if init merely leaves the texts alone.
    modMain().InterfaceVersionText = "stale";
    modMain().RefreshRateText = "stale";
    initDriver();
    const ModMain& state = modMain();
    EXPECT_EQ(state.CurrentHardware, driver.Hardware());
    EXPECT_EQ(state.PluginHelper, helper);
    EXPECT_TRUE(state.DMXOutActive);
    EXPECT_TRUE(state.DMXInActive);
    EXPECT_EQ(state.InterfaceVersionText, "No Interface found");
    EXPECT_EQ(state.LastStartCodeText, "No DMX in");
    EXPECT_EQ(state.HighestChannelText, "No DMX in");
    EXPECT_EQ(state.RefreshRateText, "No DMX in");
    EXPECT_FALSE(serial().portOpen()) << "init configures the port but does not open it";
    EXPECT_THAT(serial().writes, IsEmpty());
}

// The rows run in order against one driver, and the result of a row depends on the values sent by
// those before it.
TEST_F(DriverTest, SetChannelClampsAndWritesBack)
{
    initDriver();
    driver.Enable();
    struct Case {
        std::int32_t channel, value, clamped;
        Bytes wire;
    };
    // A channel is sent as a zero-based address whose ninth bit is in the first byte: 300 becomes
    // 299 = 256 + 43, hence 0x49 0x2B, while 10 becomes 0x48 0x09. The third row sends nothing
    // because the row before was clamped to the same 255. Channel 513 is past the last one, 512,
    // and is ignored without an error.
    const Case cases[] = {
        // Enable's Reset leaves the interface's values unknown to the cache:
        // the first value of each channel goes out, 0 included.
        {10, -5, 0, {0x48, 0x09, 0x00}},
        {10, 300, 255, {0x48, 0x09, 0xFF}},
        {10, 255, 255, {}},
        {300, 17, 17, {0x49, 0x2B, 0x11}},
        {513, 17, 17, {}},
    };
    for (const Case& c : cases) {
        serial().clearWrites();
        // SetChannel takes both arguments by reference and stores the clamped value back, so it
        // needs variables it can change rather than the constant table row.
        std::int32_t channel = c.channel;
        std::int32_t value = c.value;
        EXPECT_TRUE(driver.SetChannel(channel, value)) << c.channel << "=" << c.value;
        EXPECT_EQ(value, c.clamped) << c.channel << "=" << c.value;
        EXPECT_EQ(channel, c.channel);
        EXPECT_EQ(serial().written(), c.wire) << c.channel << "=" << c.value;
    }
}

TEST_F(DriverTest, DisableSwitchesOffClosesAndLaterValuesAreDropped)
{
    initDriver();
    driver.Enable();
    std::int32_t channel = 5;
    std::int32_t value = 200;
    driver.SetChannel(channel, value);
    serial().clearWrites();

    EXPECT_TRUE(driver.Disable());
    // Both directions are switched off while the port is still open; after the close these bytes
    // could not go out.
    EXPECT_THAT(serial().writes, ElementsAre(Bytes{0x46}, Bytes{0x66}));
    EXPECT_FALSE(serial().portOpen());

    serial().clearWrites();
    value = 100;
    EXPECT_TRUE(driver.SetChannel(channel, value));
    EXPECT_THAT(serial().writes, IsEmpty());
    // The value dropped while the port was closed is not remembered either: the cache still holds
    // the 200 that was last sent, not 100.
    EXPECT_EQ(driver.Hardware()->lastValue(5), 200);

    // Enable again reopens and resends every value once.
    EXPECT_TRUE(driver.Enable());
    // This discards the commands Enable itself sent. The value set next equals the cached 200, so
    // it goes out only because Enable has made the cache treat the interface's values as unknown.
    serial().clearWrites();
    value = 200;
    driver.SetChannel(channel, value);
    EXPECT_THAT(serial().writes, ElementsAre(Bytes{0x48, 0x04, 0xC8}));
}

// Unlike Disable, Term closes the port without sending the two off commands.
TEST_F(DriverTest, TermWritesTheSettingsAndSendsNothing)
{
    store("ComPort", "4");
    store("DMXOutActive", "False");
    initDriver();
    driver.Enable();
    serial().clearWrites();

    EXPECT_FALSE(driver.Term());
    EXPECT_THAT(serial().writes, IsEmpty());
    EXPECT_FALSE(serial().portOpen());
    // Saving follows a different order from loading, where ComPort comes first. All three keys are
    // written, including DMXInActive, which was not in the store and is saved with its default,
    // True.
    EXPECT_THAT(backend.settingsStore.writes, ElementsAre("DMXOutActive", "DMXInActive", "ComPort"));
    EXPECT_EQ(stored("ComPort"), "4");
    EXPECT_EQ(stored("DMXOutActive"), "False");
    EXPECT_EQ(stored("DMXInActive"), "True");
    EXPECT_EQ(modMain().CurrentHardware, nullptr);
    EXPECT_EQ(modMain().PluginHelper, nullptr);
    EXPECT_EQ(driver.Hardware(), nullptr);

    // Bytes that arrive after Term are dropped by the hidden form.
    serial().deliver({0xFE, 0x00, 0x01});
    // The fixture keeps its own reference to the helper, so the calls can still be inspected after
    // the driver has released it.
    EXPECT_THAT(helper->namedCalls(), IsEmpty());
}

TEST_F(DriverTest, SettingsRoundTrip)
{
    // Ports 0 and 255 are the ends of the range that a one-byte port number can hold.
    const std::tuple<int, bool, bool> cases[] = {
        {1, true, true}, {9, false, true}, {255, true, false}, {0, false, false}};
    for (const auto& [port, out, in] : cases) {
        {
            // The inner block destroys the first driver before the second is made, so the settings
            // can pass between them through the store. The port is held by the link and the flags
            // by modMain(); Term saves both.
            clsOutputDriver first;
            first.init(App, File, nullptr);
            first.Hardware()->setComPort(static_cast<std::uint8_t>(port));
            modMain().DMXOutActive = out;
            modMain().DMXInActive = in;
            first.Term();
        }
        // Without this inversion the flags would still hold the right values from the first
        // session, and the test would pass even if init read nothing.
        modMain().DMXOutActive = !out;
        modMain().DMXInActive = !in;
        clsOutputDriver second;
        second.init(App, File, nullptr);
        EXPECT_EQ(second.Hardware()->ComPort(), port);
        EXPECT_EQ(modMain().DMXOutActive, out) << port;
        EXPECT_EQ(modMain().DMXInActive, in) << port;
        second.Term();
    }
}

// A value that does not convert fails init with an error naming the key and
// the value; everything else is read and set up, and Term writes sound values.
TEST_F(DriverTest, UnconvertibleSettingFailsInitAndLosesNothingElse)
{
    // portAfter is the port Term is expected to save: the default 1 when ComPort itself is bad,
    // otherwise the seeded 6.
    struct Case {
        const char* key;
        const char* bad;
        std::string portAfter;
    };
    // A port can fail by not being a number or by lying outside 0 to 255. Empty text counts as a
    // stored value that does not convert, not as a missing key that takes the default.
    const Case cases[] = {
        {"ComPort", "abc", "1"},      {"ComPort", "256", "1"},  {"ComPort", "-1", "1"},
        {"DMXOutActive", "yes", "6"}, {"DMXInActive", "", "6"},
    };
    for (const Case& c : cases) {
        TestPlatform local;
        const auto put = [&](const std::string& k, const std::string& v) {
            local.settingsStore.values[{App, Section, k}] = v;
        };
        // The seeded values differ from the defaults, 1 and True, so the saved results show which
        // settings were read and which fell back. The bad value is put in last because it replaces
        // one of these.
        put("ComPort", "6");
        put("DMXOutActive", "False");
        put("DMXInActive", "False");
        put(c.key, c.bad);

        clsOutputDriver d;
        try {
            d.init(App, File, nullptr);
            ADD_FAILURE() << c.key << "=" << c.bad << " did not fail init";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.kind(), PlatformError::Kind::TypeMismatch);
            EXPECT_THAT(e.what(), HasSubstr(std::string("\"") + c.key + "\"")) << c.key;
            EXPECT_THAT(e.what(), HasSubstr(std::string("\"") + c.bad + "\"")) << c.key;
        }
        // init has thrown by now, yet the link must exist: the driver objects are created before
        // the settings are loaded, and the error does not undo them.
        ASSERT_NE(d.Hardware(), nullptr) << c.key;
        EXPECT_TRUE(d.Enable()) << "the plugin still works after a bad setting";
        EXPECT_EQ(modMain().InterfaceVersionText, "No Interface found");
        d.Term();
        const auto get = [&](const std::string& k) { return local.settingsStore.values[{App, Section, k}]; };
        EXPECT_EQ(get("ComPort"), c.portAfter) << c.key;
        // A flag that did not convert is saved as its default, True, and the other flag keeps the
        // False that was read. With a bad DMXOutActive, for example, True and False are saved.
        EXPECT_EQ(get("DMXOutActive"), std::string(c.key) == "DMXOutActive" ? "True" : "False") << c.key;
        EXPECT_EQ(get("DMXInActive"), std::string(c.key) == "DMXInActive" ? "True" : "False") << c.key;
    }
}

TEST_F(DriverTest, UnreadableStoreFailsInitWithItsError)
{
    backend.settingsStore.failReads = true;
    EXPECT_THROW(driver.init(App, File, nullptr), PlatformError);
    backend.settingsStore.failReads = false;
    EXPECT_NO_THROW(driver.Term());
    // Term can still save after the failed init because the application name was already kept. The
    // port it writes is the default, 1.
    EXPECT_EQ(stored("ComPort"), "1");
}

TEST_F(DriverTest, UnwritableStoreFailsTermButTearsDown)
{
    initDriver();
    driver.Enable();
    backend.settingsStore.failWrites = true;
    // The write error reaches the caller, but the port is closed and the shared link released all
    // the same, so a host that catches the error is not left with an open port.
    EXPECT_THROW(driver.Term(), PlatformError);
    EXPECT_FALSE(serial().portOpen());
    EXPECT_EQ(modMain().CurrentHardware, nullptr);
}

TEST_F(DriverTest, CallsBeforeInit)
{
    // With no link, Enable and Configure tell the user with one message box each and return false.
    // SetChannel and Disable have no such check and throw ObjectNotSet instead.
    EXPECT_FALSE(driver.Enable());
    EXPECT_FALSE(driver.Configure());
    ASSERT_EQ(backend.boxes.size(), 2U);
    for (const auto& box : backend.boxes) {
        EXPECT_EQ(box.title, "Velomar too old");
        EXPECT_EQ(box.text,
                  "Sorry, this plugin does not support older versions of Velomar without DMX-In capabilities.\r\n"
                  "Please update your Velomar installation.");
    }
    std::int32_t channel = 1;
    std::int32_t value = 300;
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { driver.SetChannel(channel, value); }, [&] { driver.Disable(); }}) {
        try {
            call();
            ADD_FAILURE() << "a call before init must fail";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.kind(), PlatformError::Kind::ObjectNotSet);
        }
    }
    EXPECT_EQ(driver.PluginName(), "Quillon - USB DMX Interface");
    EXPECT_THROW(driver.Term(), PlatformError) << "no application name to save under";
}

TEST_F(DriverTest, ConfigureShowsTheDialogThenAppliesTheFlags)
{
    initDriver();
    driver.Enable();
    serial().clearWrites();
    bool shown = false;
    // Stands for a window in which the user turned DMX-Out off.
    backend.makeConfigView = [&] {
        shown = true;
        modMain().DMXOutActive = false;
        return nullptr;
    };
    EXPECT_FALSE(driver.Configure());
    EXPECT_TRUE(shown);
    // Both directions are sent again, though only DMX-Out changed, and the two leading commands
    // that Enable sends are absent.
    EXPECT_THAT(serial().writes, ElementsAre(Bytes{0x46}, Bytes{0x64}));
    // Configure returns false before init as well, so the absence of a box is what tells success
    // from the refusal.
    EXPECT_THAT(backend.boxes, IsEmpty());
}

// DMXValue and DMXResponse notifications carry the same type; the source text alone tells the
// handler which one it has.
NotifyInfo response(std::uint8_t code, int channel, std::uint8_t value)
{
    DMXResponse r;
    r.initWithCode(code, channel, value);
    return NotifyInfo(r);
}

NotifyInfo version(int major, int minor, const std::string& text)
{
    DMXVersion v;
    v.initWithMajor(major, minor, text);
    return NotifyInfo(v);
}

// What a notification leaves: the helper's calls, the log's lines and the
// four texts.
struct NotifyTexts {
    // The defaults are the texts that init leaves, so a case that expects no change can pass {}
    // and the others name just the text that differs.
    std::string version = "No Interface found", startCode = "No DMX in", highest = "No DMX in", rate = "No DMX in";
};
struct NotifyCase {
    std::string source;
    NotifyInfo info;
    std::vector<std::string> helperCalls;
    std::vector<std::string> log;
    NotifyTexts texts;
    // Runs after the shared texts are reset and before the notification is handled; null when a
    // case needs no other starting state.
    std::function<void()> before;
};

std::vector<NotifyCase> notifyCases()
{
    const std::string n = "[clsOutputDriver] Hardware_Notify: ";
    return {
        {"DMXValue",
         response(0xFE, 300, 17),
         {"VLMR_DMXIn_SetChannel 300 17"},
         {n + "Source=DMXValue (Debuglevel 2)",
          n + "object DMXValue created, setting contained dmx-in channel (Debuglevel 1)"},
         {},
         nullptr},
        {"DMXResponse",
         response(0xF4, 0, 0),
         {},
         {n + "Source=DMXResponse (Debuglevel 2)",
          n + "object DMXResponse created, DMXResponse.getCode=244 (Debuglevel 2)"},
         {"Version 9.9 - x", "No DMX in", "No DMX in", "No DMX in"},
         [] {
             // All four texts start out different from their defaults. Code 0xF4 puts the three
             // DMX-In texts back to "No DMX in" but must leave the interface version alone.
             modMain().InterfaceVersionText = "Version 9.9 - x";
             modMain().LastStartCodeText = modMain().HighestChannelText = modMain().RefreshRateText = "7";
         }},
        {"DMXResponse",
         response(0xEA, 0, 44),
         {},
         {n + "Source=DMXResponse (Debuglevel 2)",
          n + "object DMXResponse created, DMXResponse.getCode=234 (Debuglevel 2)"},
         {.rate = "44 Hz"},
         nullptr},
        {"DMXResponse",
         response(0xEC, 0, 204),
         {},
         {n + "Source=DMXResponse (Debuglevel 2)",
          n + "object DMXResponse created, DMXResponse.getCode=236 (Debuglevel 2)"},
         {.startCode = "204"},
         nullptr},
        {"DMXResponse",
         response(0xE9, 512, 0),
         {},
         {n + "Source=DMXResponse (Debuglevel 2)",
          n + "object DMXResponse created, DMXResponse.getCode=233 (Debuglevel 2)"},
         {.highest = "512"},
         nullptr},
        {"DMXResponse",
         response(0xC4, 0, 0),
         {},
         {n + "Source=DMXResponse (Debuglevel 2)",
          n + "object DMXResponse created, DMXResponse.getCode=196 (Debuglevel 2)"},
         {},
         nullptr},
        {"DMXVersion",
         version(1, 2, "Rev B"),
         {},
         {n + "Source=DMXVersion (Debuglevel 2)", n + "object DMXVersion created (Debuglevel 2)"},
         {.version = "Version 1.2 - Rev B"},
         nullptr},
        {"DMXError",
         std::string("DMX Framing Error"),
         {},
         {n + "Source=DMXError (Debuglevel 2)", n + "DMXError=DMX Framing Error (Debuglevel 2)"},
         {},
         nullptr},
        {"DMXDebug",
         std::string("Opened HW at port 3"),
         {},
         {n + "Source=DMXDebug (Debuglevel 2)", n + "DMXDebug=Opened HW at port 3 (Debuglevel 2)"},
         {},
         nullptr},
        {"dmxvalue", response(0xFE, 1, 1), {}, {n + "Source=dmxvalue (Debuglevel 2)"}, {}, nullptr},
        {"Other", std::string("x"), {}, {n + "Source=Other (Debuglevel 2)"}, {}, nullptr},
    };
}

// Every notification source, through the handler: what reaches the host's
// helper, the shared texts and the log.
TEST_F(DriverTest, HardwareNotifyTable)
{
    // The notifications are handed straight to the handler, so init is enough and the port stays
    // closed. One driver serves all cases, which is why the log, boxes, helper and texts are reset
    // on each pass.
    initDriver();
    for (const NotifyCase& c : notifyCases()) {
        backend.clearLog();
        backend.boxes.clear();
        helper->clear();
        modMain().InterfaceVersionText = "No Interface found";
        modMain().LastStartCodeText = modMain().HighestChannelText = modMain().RefreshRateText = "No DMX in";
        if (c.before) {
            c.before();
        }
        driver.Hardware_Notify(c.source, c.info);
        EXPECT_EQ(helper->namedCalls(), c.helperCalls) << c.source;
        EXPECT_THAT(backend.logLines(), ElementsAreArray(c.log)) << c.source;
        EXPECT_EQ(modMain().InterfaceVersionText, c.texts.version) << c.source;
        EXPECT_EQ(modMain().LastStartCodeText, c.texts.startCode) << c.source;
        EXPECT_EQ(modMain().HighestChannelText, c.texts.highest) << c.source;
        EXPECT_EQ(modMain().RefreshRateText, c.texts.rate) << c.source;
        // DMXValue is the one source in the table that logs a level 1 line, and that line is also
        // shown in a message box.
        EXPECT_EQ(backend.boxes.size(), c.source == "DMXValue" ? 1U : 0U) << c.source;
    }
}

// The whole road of a received value: bytes on the serial control, the hidden
// form, the decoder, the handler, the message box, then the host's helper.
TEST_F(DriverTest, ReceivedValuesReachTheHelperInOrderAfterTheBox)
{
    initDriver();
    driver.Enable();
    // The lengths recorded at the helper calls index into the log from this point, so the log must
    // not be cleared again before it is checked below.
    backend.clearLog();
    // Each box runs a nested loop in which the next bytes arrive.
    std::vector<Bytes> arriving = {{0x01, 0xFF}, {0x2B, 0x11}};
    backend.whileBoxOpen = [&] {
        if (!arriving.empty()) {
            // The batch is copied and removed before it is delivered, because delivery may open
            // another box and run this hook again; the same bytes must not arrive twice.
            Bytes next = arriving.front();
            arriving.erase(arriving.begin());
            serial().deliver(next);
        }
    };
    // The first message gives channel 5 = 128. Its box brings 0x01, which completes channel 1 = 1,
    // and 0xFF, which starts the next message. The second box brings 0x2B 0x11, giving 256 + 43 +
    // 1 = channel 300 with value 17. The third box finds nothing left to deliver.
    serial().deliver({0xFE, 0x04, 0x80, 0xFE, 0x00});
    EXPECT_THAT(helper->namedCalls(), ElementsAre("VLMR_DMXIn_SetChannel 5 128", "VLMR_DMXIn_SetChannel 1 1",
                                                  "VLMR_DMXIn_SetChannel 300 17"));
    ASSERT_EQ(backend.boxes.size(), 3U);
    EXPECT_EQ(backend.boxes[0].title, "Brenmark");
    EXPECT_EQ(backend.boxes[0].text,
              "[clsOutputDriver] Hardware_Notify: object DMXValue created, setting contained dmx-in channel");
    const auto log = backend.logLines();
    ASSERT_FALSE(logLengthAtCall.empty());
    EXPECT_EQ(
        log[logLengthAtCall[0] - 1],
        "[clsOutputDriver] Hardware_Notify: object DMXValue created, setting contained dmx-in channel (Debuglevel 1)")
        << "the level-1 line is logged before the value is passed on";
}

// The host may call Term from inside the message box's nested loop while a
// batch is being decoded. Nothing may crash, and nothing reaches a helper that
// was released.
TEST_F(DriverTest, TermFromANestedLoopDuringDecoding)
{
    initDriver();
    driver.Enable();
    backend.whileBoxOpen = [&] {
        backend.whileBoxOpen = nullptr;
        driver.Term();
    };
    serial().deliver({0xFE, 0x00, 0x01, 0xFE, 0x00, 0x02});
    // Even the first value is missing, because its box opens before the helper is called and Term
    // has released the helper by the time the box closes.
    EXPECT_THAT(helper->namedCalls(), IsEmpty());
    EXPECT_EQ(driver.Hardware(), nullptr);
}

// Bytes that arrive while no link listens (after Term) are dropped there and
// then: the link of the next init never hands them to its host.
TEST_F(DriverTest, BytesThatArriveAfterTermNeverReachTheNextSession)
{
    initDriver();
    driver.Enable();
    EXPECT_FALSE(driver.Term());
    // This is a complete message, so if it were kept for the next link it would show up as an
    // extra call with value 7 ahead of the 8.
    serial().deliver({0xFE, 0x00, 0x07});
    initDriver();
    driver.Enable();
    serial().deliver({0xFE, 0x00, 0x08});
    EXPECT_THAT(helper->namedCalls(), ElementsAre("VLMR_DMXIn_SetChannel 1 8"));
}

// A host that calls init a second time without Term: the link made first
// lets go of comMain before the new one takes it, so when it goes it takes
// nothing of the new link's with it: a write that fails later is still
// reported, and the new link writes.
TEST_F(DriverTest, SecondInitKeepsTheNewLinksHandlers)
{
    initDriver();
    driver.Enable();
    // A weak pointer observes the link without owning it; a shared one would keep it alive and the
    // expiry check below could not pass.
    const std::weak_ptr<HWInterface> first = driver.Hardware();
    initDriver();
    EXPECT_TRUE(first.expired()) << "the first link is gone";
    driver.Enable();
    backend.clearLog();
    // The failure is raised by the serial double with no call to the driver, so it can be logged
    // only if the new link's handler is still attached to the control.
    serial().failWrites("The device is not connected.");
    EXPECT_THAT(backend.logLines(),
                Contains("[clsOutputDriver] Hardware_Notify: DMXError=Unable to write to HW at port 1: The device is "
                         "not connected. (Debuglevel 2)"));
}

}  // namespace
}  // namespace quillon::test
