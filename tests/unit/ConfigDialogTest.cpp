// The configuration dialog's behaviour against a view double, with the real
// driver and link on the serial double: what the window sends, what its
// read-outs show, and what it leaves in the shared flags.
#include "dialog/ControlTable.h"
#include "dialog/frmConfig.h"
#include "driver/ConfigDialog.h"
#include "driver/clsOutputDriver.h"
#include "driver/modMain.h"
#include "support/TestPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace quillon::test {
namespace {

using dialog::frmConfig;
namespace control = dialog::control;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A window that keeps its controls' state in maps. Setting from code never
// calls back; userSelect and userClick act as the user does.
class FakeConfigView : public ConfigView {
public:
    // Seeds the texts from the control table. text() looks names up with at(), so a name that is
    // neither in the table nor set before throws.
    FakeConfigView()
    {
        for (const dialog::ControlSpec& spec : dialog::Controls) {
            texts_[std::string(spec.name)] = std::string(spec.text);
        }
    }

    void setText(std::string_view control, const std::string& text) override { texts_[std::string(control)] = text; }
    std::string text(std::string_view control) const override
    {
        // The list's text follows from the selection, not from texts_: -1 gives an empty string, 2
        // the third entry.
        if (control == control::cmbCOM) {
            return selected_ < 0 ? std::string() : std::string(dialog::ComEntries[static_cast<std::size_t>(selected_)]);
        }
        return texts_.at(std::string(control));
    }
    // Stores the index without raising a click, so a handler that has to run after a selection
    // from code must be called by the form.
    void selectEntry(std::string_view, int index) override { selected_ = index; }
    int selectedEntry(std::string_view) const override { return selected_; }
    void setChecked(std::string_view control, bool on) override
    {
        if (on) {
            checked_.insert(std::string(control));
        } else {
            checked_.erase(std::string(control));
        }
    }
    bool checked(std::string_view control) const override { return checked_.contains(std::string(control)); }
    // Modal without an event loop: whileOpen stands for the time the window is up, and the window
    // counts as closed once it returns, even if close() was not called.
    void showModal() override
    {
        open = true;
        shown = true;
        if (whileOpen) {
            whileOpen(*this);
        }
        open = false;
    }
    void close() override { open = false; }

    // Changes the selection before raising the click, so the handler already reads the new entry.
    void userSelect(int index)
    {
        selected_ = index;
        userClicked(control::cmbCOM);
    }
    // Toggles the box first for the same reason: the handler sees the state after the click.
    void userClick(std::string_view box)
    {
        setChecked(box, !checked(box));
        userClicked(box);
    }

    std::function<void(FakeConfigView&)> whileOpen;
    bool open = false;
    bool shown = false;

private:
    std::map<std::string, std::string> texts_;
    std::set<std::string> checked_;
    // -1 means that no entry is selected.
    int selected_ = -1;
};

// Compared with the flattened output, so the order of the bytes counts but not how they are split
// into writes.
const Bytes ResetAndAskVersion = {NoOperation, ResetInterface, QueryVersion};
const Bytes StatisticsPoll = {QueryStartCode, QueryLastChannel, QueryFrameRate};

// A plugin set up by the host as usual (init, Enable) with the given
// settings, the wire cleared, ready for the dialog.
class DialogTest : public ::testing::Test {
protected:
    // The settings are stored before init so that the driver starts with them. Clearing the wire
    // comes last, which keeps the start-up traffic out of a test's expectations.
    void start(const std::string& port, bool outActive = true, bool inActive = true)
    {
        store("ComPort", port);
        store("DMXOutActive", outActive ? "True" : "False");
        store("DMXInActive", inActive ? "True" : "False");
        driver.init("Velomar", "Quillon.so", nullptr);
        driver.Enable();
        serial().clearWrites();
    }
    void store(const std::string& key, const std::string& value)
    {
        // The application and the file name in the section must match what start() passes to init,
        // or the driver would not find the values.
        backend.settingsStore.values[{"Velomar", "Plugins\\Quillon.so", key}] = value;
    }

    // Needs a control to have been created; backend.serial is null until then.
    FakeSerial& serial() { return *backend.serial; }
    // Reads and clears together, so each call returns just the bytes sent since the previous
    // clearing.
    Bytes takeWritten()
    {
        Bytes bytes = serial().written();
        serial().clearWrites();
        return bytes;
    }

    // The form's timers are the two the backend made for it, in table order.
    FakeTimer& timer(frmConfig& form, std::string_view name)
    {
        Timer& t = name == control::timShowInfos ? form.timShowInfos() : form.timUpdateStats();
        // The cast holds because createTimer() of the backend makes nothing but FakeTimer objects.
        return static_cast<FakeTimer&>(t);
    }
    // One 100 ms step: every running timer of the form ticks once.
    void step(frmConfig& form)
    {
        // The read-outs tick before the poll. Each timer's state is checked right before its turn,
        // so one stopped by the earlier tick does not fire.
        for (std::string_view name : {control::timShowInfos, control::timUpdateStats}) {
            FakeTimer& t = timer(form, name);
            if (t.enabled()) {
                t.fire();
            }
        }
    }

    // Declared first and so destroyed last: the driver, which uses objects made by this backend,
    // goes while the backend still exists.
    TestPlatform backend;
    clsOutputDriver driver;
    FakeConfigView view;
    PluginConfigState state;
};

TEST_F(DialogTest, LoadWithPortThreeAndBothFlagsResetsThenPollsEveryStep)
{
    start("3");
    frmConfig form(view, state);
    EXPECT_EQ(timer(form, control::timShowInfos).interval, 100);
    EXPECT_EQ(timer(form, control::timUpdateStats).interval, 100);

    form.Form_Load();
    // The list starts at port 1, so port 3 is index 2.
    EXPECT_EQ(view.selectedEntry(control::cmbCOM), 2);
    EXPECT_TRUE(view.checked(control::chkDMXOutActive));
    EXPECT_TRUE(view.checked(control::chkDMXInActive));
    EXPECT_EQ(takeWritten(), ResetAndAskVersion) << "the load step's selection runs the list's click handler";

    // Several rounds show that the poll is repeated on each tick, not sent once after loading.
    for (int i = 0; i < 3; ++i) {
        step(form);
        EXPECT_EQ(takeWritten(), StatisticsPoll) << "step " << i;
    }
}

TEST_F(DialogTest, StoredPortOutsideTheListSelectsNothingAndSendsNothing)
{
    // As list indexes these would be -1 and 9, and neither has an entry.
    for (const std::string port : {"0", "10"}) {
        // Each round gets its own platform, declared before the plugin so that it outlives it. Its
        // constructor also resets the shared module state left by the round before.
        TestPlatform fresh;
        clsOutputDriver plugin;
        fresh.settingsStore.values[{"Velomar", "Plugins\\Quillon.so", "ComPort"}] = port;
        plugin.init("Velomar", "Quillon.so", nullptr);
        plugin.Enable();
        ASSERT_TRUE(fresh.serial->portOpen()) << "port " << port;
        fresh.serial->clearWrites();

        FakeConfigView window;
        frmConfig form(window, state);
        form.Form_Load();
        EXPECT_EQ(window.selectedEntry(control::cmbCOM), -1) << "port " << port;
        EXPECT_THAT(fresh.serial->writes, IsEmpty()) << "port " << port;
        // The stored number stays as it was, although the window could not show it.
        EXPECT_EQ(plugin.Hardware()->ComPort(), std::stoi(port)) << "port " << port;
    }
}

TEST_F(DialogTest, StatisticsPollRunsWithDMXInOffUntilTheBoxIsCheckedAndUnchecked)
{
    start("3", true, false);
    frmConfig form(view, state);
    form.Form_Load();
    takeWritten();
    EXPECT_FALSE(view.checked(control::chkDMXInActive));
    EXPECT_TRUE(form.timUpdateStats().enabled()) << "an unchecked box was never clicked";
    step(form);
    EXPECT_EQ(takeWritten(), StatisticsPoll);

    // The first click checks the box and leaves the poll running; the second unchecks it, and that
    // stops the timer.
    view.userClick(control::chkDMXInActive);
    EXPECT_TRUE(form.timUpdateStats().enabled());
    view.userClick(control::chkDMXInActive);
    EXPECT_FALSE(form.timUpdateStats().enabled());
    step(form);
    EXPECT_THAT(takeWritten(), IsEmpty());
    EXPECT_TRUE(form.timShowInfos().enabled()) << "the read-outs keep refreshing";

    view.userClick(control::chkDMXInActive);
    step(form);
    EXPECT_EQ(takeWritten(), StatisticsPoll);
}

TEST_F(DialogTest, CheckingFromCodeClicksOnlyOnAChange)
{
    start("3", true, true);
    frmConfig form(view, state);
    form.Form_Load();
    // Stopped by hand as a probe: a click that leaves the box checked starts this timer again, so
    // if it stays off no click ran.
    form.timUpdateStats().setEnabled(false);
    form.setChecked(control::chkDMXInActive, true);
    EXPECT_FALSE(form.timUpdateStats().enabled()) << "no change, no click";
    form.setChecked(control::chkDMXInActive, false);
    EXPECT_FALSE(form.timUpdateStats().enabled());
    form.setChecked(control::chkDMXInActive, true);
    EXPECT_TRUE(form.timUpdateStats().enabled());
}

TEST_F(DialogTest, PortChoiceWhileEnabledReopensOnTheNewPortThenResets)
{
    start("3");
    frmConfig form(view, state);
    form.Form_Load();
    takeWritten();
    // Start-up has already opened the port, so the counts are compared with these values and not
    // with zero.
    const int opens = serial().opens;
    const int closes = serial().closes;
    backend.clearLog();

    // Index 6 is port 7.
    view.userSelect(6);
    EXPECT_EQ(driver.Hardware()->ComPort(), 7);
    EXPECT_EQ(serial().commPort(), 7);
    EXPECT_EQ(serial().closes, closes + 1);
    EXPECT_EQ(serial().opens, opens + 1);
    EXPECT_THAT(backend.logLines(),
                Contains("[clsOutputDriver] Hardware_Notify: DMXDebug=Opened HW at port 7 (Debuglevel 2)"));
    EXPECT_EQ(takeWritten(), ResetAndAskVersion);
    // The port choice also puts the version text back, since the old answer came over the previous
    // port.
    EXPECT_EQ(modMain().InterfaceVersionText, NoInterfaceText);
}

TEST_F(DialogTest, PortChoiceThatCannotOpenIsLoggedAndSendsNothing)
{
    start("3");
    frmConfig form(view, state);
    form.Form_Load();
    takeWritten();
    // With failOpen the control raises no error, so the driver can notice the failure just by
    // asking whether the port is open.
    serial().failOpen = true;
    backend.clearLog();

    view.userSelect(4);
    // The chosen number is kept even though opening failed.
    EXPECT_EQ(driver.Hardware()->ComPort(), 5);
    EXPECT_FALSE(serial().portOpen());
    EXPECT_THAT(backend.logLines(),
                Contains("[clsOutputDriver] Hardware_Notify: DMXError=Unable to open HW at port 5: port was not opened "
                         "(Debuglevel 2)"));
    EXPECT_THAT(serial().writes, IsEmpty());
}

TEST_F(DialogTest, PortChoiceWhileDisabledStoresTheNumberAndSendsNothing)
{
    start("3");
    // Disabling comes before the form is made, so both the load step and the later port choice
    // meet a closed port.
    driver.Disable();
    serial().clearWrites();
    const int opens = serial().opens;
    frmConfig form(view, state);
    form.Form_Load();
    view.userSelect(1);
    EXPECT_EQ(driver.Hardware()->ComPort(), 2);
    // The number reaches the control at once, but the unchanged count of opens shows that no
    // opening was tried.
    EXPECT_EQ(serial().commPort(), 2);
    EXPECT_FALSE(serial().portOpen());
    EXPECT_EQ(serial().opens, opens);
    // A tick of the running timers must not write either: FakeSerial throws on output while
    // closed.
    step(form);
    EXPECT_THAT(serial().writes, IsEmpty());
}

TEST_F(DialogTest, UnloadWritesTheBoxesIntoTheFlags)
{
    struct Case {
        bool out;
        bool in;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        // Starts from the opposite of the wanted flags, so one click on each box leads to the
        // case. For {true, false} the boxes load as off and on, and the clicks turn them to on and
        // off. Flags that Form_Unload left alone would fail the check.
        start("3", !c.out, !c.in);
        FakeConfigView window;
        frmConfig form(window, state);
        form.Form_Load();
        window.userClick(control::chkDMXOutActive);
        window.userClick(control::chkDMXInActive);
        form.Form_Unload();
        EXPECT_EQ(modMain().DMXOutActive, c.out) << "out " << c.out << " in " << c.in;
        EXPECT_EQ(modMain().DMXInActive, c.in) << "out " << c.out << " in " << c.in;
    }
}

TEST_F(DialogTest, VersionReadOutShowsNoInterfaceUntilTheAnswerArrives)
{
    start("3");
    frmConfig form(view, state);
    form.Form_Load();
    step(form);
    EXPECT_EQ(view.text(control::lblInterfaceVersion), "No Interface found");

    // The byte 0x12 is shown as "1.2", one hex digit on each side of the point. The letters that
    // follow are the start of the revision text.
    serial().deliver({msg::Version, 0x12, 'R', 'e', 'v'});
    step(form);
    EXPECT_EQ(view.text(control::lblInterfaceVersion), "No Interface found") << "the text is not complete yet";

    // The zero byte ends the text, which was split over two deliveries: the parser has to keep its
    // state between receive events.
    serial().deliver({' ', 'B', 0x00});
    EXPECT_EQ(view.text(control::lblInterfaceVersion), "No Interface found") << "labels change only on a tick";
    step(form);
    EXPECT_EQ(view.text(control::lblInterfaceVersion), "Version 1.2 - Rev B");

    // Selecting index 3 moves to port 4, where no interface has answered yet.
    view.userSelect(3);
    step(form);
    EXPECT_EQ(view.text(control::lblInterfaceVersion), "No Interface found") << "a port choice forgets the version";
}

TEST_F(DialogTest, StatisticReadOutsFollowTheAnswers)
{
    start("3");
    frmConfig form(view, state);
    form.Form_Load();
    step(form);
    EXPECT_EQ(view.text(control::lblLastStartCode), "No DMX in");
    EXPECT_EQ(view.text(control::lblHighestChannel), "No DMX in");
    EXPECT_EQ(view.text(control::lblRefreshRate), "No DMX in");

    // Three answers arrive in one delivery. The data byte 0 after LastChannelHigh is shown as
    // channel 257, so the high message adds 257 to its byte; the start code 0 is a real value and
    // is shown as "0", not as missing.
    serial().deliver({msg::StartCode, 0x00, msg::LastChannelHigh, 0x00, msg::FrameRate, 44});
    step(form);
    EXPECT_EQ(view.text(control::lblLastStartCode), "0");
    EXPECT_EQ(view.text(control::lblHighestChannel), "257");
    EXPECT_EQ(view.text(control::lblRefreshRate), "44 Hz");

    // A message without a data byte; it puts the refresh rate back to the text for no input.
    serial().deliver({msg::MonitorNotStarted});
    step(form);
    EXPECT_EQ(view.text(control::lblRefreshRate), "No DMX in");
}

// Through the host's call: Configure shows the window, waits, then tells
// the interface the new directions.
class ConfigureTest : public DialogTest {
protected:
    ConfigureTest()
    {
        // The hook is copied when the window is made, so a test may set whileOpen after this
        // constructor but must do so before Configure().
        backend.makeConfigView = [this] {
            auto window = std::make_unique<FakeConfigView>();
            made = window.get();
            window->whileOpen = whileOpen;
            return window;
        };
    }
    std::function<void(FakeConfigView&)> whileOpen;
    // Does not own the window. After Configure() the window is gone, so a test may compare this
    // with null but not look through it.
    FakeConfigView* made = nullptr;
};

TEST_F(ConfigureTest, ClosingWithDMXOutUncheckedSendsDisableTx)
{
    start("3");
    Bytes whileShown;
    bool wasShown = false;
    whileOpen = [this, &whileShown, &wasShown](FakeConfigView& window) {
        // The form releases its window on closing: look at it while it lives.
        wasShown = window.shown;
        window.userClick(control::chkDMXOutActive);
        // Taking the bytes here also clears the wire, so what is left at the end was sent after
        // this point.
        whileShown = takeWritten();
        window.close();
    };
    EXPECT_FALSE(driver.Configure());
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(wasShown);
    EXPECT_EQ(whileShown, ResetAndAskVersion) << "nothing about the directions while the window is open";
    EXPECT_FALSE(modMain().DMXOutActive);
    EXPECT_TRUE(modMain().DMXInActive);
    // Checks the writes one by one: each direction goes out as a write of its own, transmit before
    // receive.
    EXPECT_THAT(serial().writes, ElementsAre(Bytes{DisableTx}, Bytes{EnableRx}));
}

TEST_F(ConfigureTest, PollsWhileOpenAndSendsTheDirectionsOnlyAfterClosing)
{
    start("3");
    whileOpen = [this](FakeConfigView& window) {
        // The form's two timers are the last the backend made.
        FakeTimer* stats = backend.timers.back();
        EXPECT_TRUE(stats->enabled());
        // Fired once by hand, so exactly one poll is expected among the bytes below.
        stats->fire();
        window.close();
    };
    driver.Configure();
    // The flattened bytes show the order over the whole call: the reset from loading, the poll,
    // then the two directions after closing.
    EXPECT_EQ(serial().written(), (Bytes{NoOperation, ResetInterface, QueryVersion, QueryStartCode, QueryLastChannel,
                                         QueryFrameRate, EnableTx, EnableRx}));
}

TEST_F(ConfigureTest, TermFromTheOpenWindowLeavesNothingToSendTo)
{
    start("3");
    whileOpen = [this](FakeConfigView& window) {
        // Ends the plugin while the form is still alive and its window open, so the form's
        // handlers run without hardware behind them.
        driver.Term();
        serial().clearWrites();
        // fire() ticks whether or not a timer is enabled, so both handlers run even if they were
        // stopped.
        for (FakeTimer* t : {backend.timers[backend.timers.size() - 2], backend.timers.back()}) {
            t->fire();
        }
        // A port choice is the other way the form could reach the hardware.
        window.userSelect(0);
    };
    driver.Configure();
    EXPECT_THAT(serial().writes, IsEmpty());
}

TEST_F(DialogTest, ConfigureWithoutAWindowSystemStillSendsTheDirections)
{
    start("3", false, true);
    // A null window stands for a system that cannot show one. Configure() then goes on to the
    // directions, taken from the stored flags: transmit off, receive on.
    backend.makeConfigView = [] { return std::unique_ptr<ConfigView>(); };
    EXPECT_FALSE(driver.Configure());
    EXPECT_THAT(serial().writes, ElementsAre(Bytes{DisableTx}, Bytes{EnableRx}));
}

TEST(ControlTableTest, ContainersComeFirstAndGeometryScalesWithDpi)
{
    std::set<std::string_view> seen;
    for (const dialog::ControlSpec& spec : dialog::Controls) {
        // A container must already have been met earlier in the table; an empty name means the
        // control has none.
        EXPECT_TRUE(spec.container.empty() || seen.contains(spec.container)) << spec.name;
        // insert() reports false in `second` for a name it already holds, which catches
        // duplicates.
        EXPECT_TRUE(seen.insert(spec.name).second) << "duplicate " << spec.name;
    }
    struct Case {
        int twips;
        double dpi;
        int pixels;
    };
    // An inch has 1440 twips, so pixels are twips * dpi / 1440: 4215 at 96 dpi gives 281. At 144
    // dpi it gives 421.5, which has to round up to 422 and not be cut off.
    for (const Case c :
         {Case{15, 96, 1}, Case{4215, 96, 281}, Case{3975, 96, 265}, Case{4215, 144, 422}, Case{255, 192, 34}}) {
        EXPECT_EQ(dialog::twipsToPixels(c.twips, c.dpi), c.pixels) << c.twips << " twips at " << c.dpi;
    }
}

}  // namespace
}  // namespace quillon::test
