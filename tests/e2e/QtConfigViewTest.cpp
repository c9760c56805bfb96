// The configuration window in Qt: built as the control table says, and
// driven through Configure with real 100 ms timers and a nested event loop,
// against the serial double.
#include "dialog/ControlTable.h"
#include "driver/clsOutputDriver.h"
#include "driver/modMain.h"
#include "backends/qt/QtConfigView.h"
#include "backends/qt/QtTimer.h"
#include "support/TestPlatform.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace quillon::test {
namespace {

namespace dialog = quillon::dialog;
namespace control = dialog::control;
using dialog::ControlKind;

// Upper limit for a wait in milliseconds; a wait ends as soon as its condition holds.
constexpr int WaitMs = 10000;

// The test doubles, but with Qt's timers, so the window's timers tick in the
// event loop as they do in the plugin.
class QtTimersPlatform : public TestPlatform {
public:
    std::unique_ptr<Timer> createTimer() override { return std::make_unique<qt::QtTimer>(); }
};

// A string_view need not end in a null character, so the length is passed along.
QString name(std::string_view text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

TEST(QtConfigViewTest, WindowIsBuiltFromTheControlTable)
{
    QtTimersPlatform backend;
    qt::QtConfigView view;
    QDialog& window = view.window();
    // The table measures in twips, 1440 to the inch, so the pixel sizes depend on the screen. At
    // 96 dpi a pixel is 15 twips, and 1500 twips make 100 pixels.
    const double dpi = window.screen()->logicalDotsPerInch();
    const auto px = [dpi](int twips) { return dialog::twipsToPixels(twips, dpi); };

    EXPECT_EQ(window.windowTitle(), "Configuration");
    EXPECT_EQ(window.objectName(), "frmConfig");
    EXPECT_TRUE(window.isModal());
    const Qt::WindowFlags flags = window.windowFlags();
    // The window type is a group of bits that overlaps with other types, so it is masked out and
    // compared whole instead of testing a single flag.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool) << "a tool window, kept out of the task bar";
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "fixed border";
    EXPECT_EQ(window.size(), QSize(px(dialog::ClientWidth), px(dialog::ClientHeight)));

    for (const dialog::ControlSpec& spec : dialog::Controls) {
        const std::string what(spec.name);
        // Timers have a row in the table but no widget to find.
        if (spec.kind == ControlKind::Timer) {
            continue;
        }
        // The search goes through all levels, so controls inside frames are found too; the parent
        // is checked separately.
        auto* widget = window.findChild<QWidget*>(name(spec.name));
        ASSERT_NE(widget, nullptr) << what;
        // An empty container in the table means that the control sits directly on the window.
        const QString container = spec.container.empty() ? window.objectName() : name(spec.container);
        EXPECT_EQ(widget->parentWidget()->objectName(), container) << what;
        // A widget's geometry is relative to its parent, so the table's positions count from the
        // container, not from the window.
        EXPECT_EQ(widget->geometry(), QRect(px(spec.left), px(spec.top), px(spec.width), px(spec.height))) << what;
        EXPECT_EQ(view.text(spec.name), std::string(spec.text)) << what;
        switch (spec.kind) {
        case ControlKind::Frame: EXPECT_NE(qobject_cast<QGroupBox*>(widget), nullptr) << what; break;
        case ControlKind::CheckBox: {
            auto* box = qobject_cast<QCheckBox*>(widget);
            ASSERT_NE(box, nullptr) << what;
            EXPECT_FALSE(box->isChecked()) << what;
            break;
        }
        case ControlKind::Label: {
            auto* label = qobject_cast<QLabel*>(widget);
            ASSERT_NE(label, nullptr) << what;
            EXPECT_EQ(label->frameShape() == QFrame::Box, spec.border) << what;
            EXPECT_EQ(label->alignment().testFlag(Qt::AlignHCenter), spec.centred) << what;
            // The font is chosen so that every one-line text fits its place.
            if (spec.name != control::lblInterfaceVersion) {
                const QFontMetrics metrics(label->font());
                EXPECT_LE(metrics.horizontalAdvance(label->text()), label->contentsRect().width()) << what;
                EXPECT_LE(metrics.height(), label->contentsRect().height()) << what;
            }
            break;
        }
        case ControlKind::DropDownList: {
            auto* list = qobject_cast<QComboBox*>(widget);
            ASSERT_NE(list, nullptr) << what;
            EXPECT_FALSE(list->isEditable()) << what;
            // Nothing is selected until code or the user picks an entry.
            EXPECT_EQ(list->currentIndex(), -1) << what;
            ASSERT_EQ(list->count(), 9) << what;
            for (int i = 0; i < list->count(); ++i) {
                EXPECT_EQ(list->itemText(i), name(dialog::ComEntries[static_cast<std::size_t>(i)])) << what;
            }
            break;
        }
        // Not reached, since timers are skipped above; it keeps the switch complete over the
        // control kinds.
        case ControlKind::Timer: break;
        }
    }
}

TEST(QtConfigViewTest, ChangesFromCodeDoNotCountAsClicks)
{
    QtTimersPlatform backend;
    qt::QtConfigView view;
    int clicks = 0;
    view.setClickHandler([&](std::string_view) { ++clicks; });
    // Entries count from 0, so index 4 is COM5.
    view.selectEntry(control::cmbCOM, 4);
    view.setChecked(control::chkDMXInActive, true);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(view.text(control::cmbCOM), "COM5");
    EXPECT_TRUE(view.checked(control::chkDMXInActive));

    std::vector<std::string> clicked;
    // The name arrives as a view, so a copy is stored that stays valid after the handler returns.
    view.setClickHandler([&](std::string_view control) { clicked.emplace_back(control); });
    // click() emits the clicked signal as a mouse click does, while setChecked on a Qt box changes
    // the state without it. That difference is what separates the user's changes from the code's.
    view.window().findChild<QCheckBox*>("chkDMXOutActive")->click();
    EXPECT_THAT(clicked, ::testing::ElementsAre("chkDMXOutActive"));
}

// A plugin set up as the host does, the Qt window installed, and a script
// that runs inside the window's nested loop.
class QtConfigureTest : public ::testing::Test {
protected:
    QtConfigureTest()
    {
        backend.makeConfigView = [] { return std::make_unique<qt::QtConfigView>(); };
    }

    // The port is stored before init so that the driver comes up on COM3. The writes made by
    // Enable are then dropped, and a test sees only what Configure and later steps send.
    void start()
    {
        backend.settingsStore.values[{"Velomar", "Plugins\\Quillon.so", "ComPort"}] = "3";
        driver.init("Velomar", "Quillon.so", nullptr);
        driver.Enable();
        backend.serial->clearWrites();
    }

    // Runs `script` once the window is up, then Configure; Configure returns
    // when the script (or the user) closes the window.
    void configure(std::function<void(QDialog&)> script)
    {
        // Configure blocks until the window closes, so the script has to be queued beforehand; the
        // zero timer fires inside the window's nested loop. The script is copied into the timer's
        // function.
        QTimer::singleShot(0, [script] {
            QDialog* window = nullptr;
            // The timer may fire before the window is shown, so this waits for a visible modal
            // dialog. The wait keeps events running, without which the window could not appear.
            const bool up = QTest::qWaitFor(
                [&] {
                    window = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                    return window != nullptr && window->isVisible();
                },
                WaitMs);
            if (!up) {
                ADD_FAILURE() << "the configuration window did not open";
                return;
            }
            script(*window);
        });
        // Reached once the window is closed. A script that leaves it open would keep the test
        // here, so each one ends with close().
        EXPECT_FALSE(driver.Configure());
    }

    // Waits, with the event loop running, until the wire holds `tail` at its end.
    bool waitForWire(const Bytes& tail)
    {
        return QTest::qWaitFor(
            [&] {
                const Bytes all = backend.serial->written();
                return all.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), all.rbegin());
            },
            WaitMs);
    }

    // Members are destroyed in reverse order, so the driver goes first and the platform outlives
    // it.
    QtTimersPlatform backend;
    clsOutputDriver driver;
};

TEST_F(QtConfigureTest, ConfigureShowsTheWindowCentredPollsAndAppliesTheBoxesAfterClosing)
{
    start();
    // One round of the statistics poll: three queries of one byte each, in this order.
    const Bytes poll = {QueryStartCode, QueryLastChannel, QueryFrameRate};
    configure([&](QDialog& window) {
        EXPECT_EQ(window.objectName(), "frmConfig");
        const QRect screen = window.screen()->availableGeometry();
        // Odd sizes cannot be centred exactly on whole pixels, hence the allowance of 2.
        EXPECT_LE((window.geometry().center() - screen.center()).manhattanLength(), 2) << "centred on the screen";
        EXPECT_EQ(window.findChild<QComboBox*>("cmbCOM")->currentText(), "COM3");

        // The load step's selection, then the statistics poll, again and again.
        Bytes expected = {NoOperation, ResetInterface, QueryVersion};
        // Two rounds are appended, giving 3 + 3 + 3 = 9 bytes. The second round shows that the
        // poll repeats. More may have been sent by the time of the comparison, so only the
        // beginning is compared.
        expected.insert(expected.end(), poll.begin(), poll.end());
        expected.insert(expected.end(), poll.begin(), poll.end());
        EXPECT_TRUE(QTest::qWaitFor([&] { return backend.serial->written().size() >= expected.size(); }, WaitMs));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), backend.serial->written().begin()));

        // The answers reach the read-outs through the shared texts.
        auto* version = window.findChild<QLabel*>("lblInterfaceVersion");
        // The text shown before any answer has come in.
        EXPECT_EQ(version->text(), "No Interface found");
        // The version byte 0x21 is shown as 2.1, one hex digit for each part, and the text after
        // it ends at the zero byte. The labels need not change at once, so the checks wait with
        // the event loop running.
        backend.serial->deliver({msg::Version, 0x21, 'R', 'e', 'v', ' ', 'C', 0x00});
        backend.serial->deliver({msg::FrameRate, 44});
        EXPECT_TRUE(QTest::qWaitFor([&] { return version->text() == "Version 2.1 - Rev C"; }, WaitMs))
            << version->text().toStdString();
        auto* rate = window.findChild<QLabel*>("lblRefreshRate");
        EXPECT_TRUE(QTest::qWaitFor([&] { return rate->text() == "44 Hz"; }, WaitMs)) << rate->text().toStdString();

        // The user switches DMX-Out off; nothing goes out about it yet.
        window.findChild<QCheckBox*>("chkDMXOutActive")->click();
        // From here the wire collects what is sent from closing onwards.
        backend.serial->clearWrites();
        window.close();
    });
    EXPECT_FALSE(modMain().DMXOutActive);
    EXPECT_TRUE(modMain().DMXInActive);
    const Bytes wire = backend.serial->written();
    // Guards the step two back from the end in the next line.
    ASSERT_GE(wire.size(), 2u);
    // The boxes are applied last, output before input: DMX-Out was switched off and DMX-In stayed
    // on.
    EXPECT_EQ(Bytes(wire.end() - 2, wire.end()), (Bytes{DisableTx, EnableRx}));
    // Looks at everything before the last two bytes. Adding 2 to the index, instead of subtracting
    // from the unsigned size, cannot wrap around.
    for (std::size_t i = 0; i + 2 < wire.size(); ++i) {
        EXPECT_NE(wire[i], DisableTx) << "DMX-Out goes off only after closing";
    }
}

TEST_F(QtConfigureTest, UsersPortChoiceFromTheListReopensAndResets)
{
    start();
    configure([&](QDialog& window) {
        auto* list = window.findChild<QComboBox*>("cmbCOM");
        // Drops what the load step sent, so that only the change of port is seen below.
        backend.serial->clearWrites();
        // What the list does on a user's choice.
        list->setCurrentIndex(5);
        // Qt emits activated only for a user's choice, not for setCurrentIndex, so the signal is
        // sent by hand. Index 5 is port 6.
        emit list->activated(5);
        EXPECT_EQ(driver.Hardware()->ComPort(), 6);
        EXPECT_EQ(backend.serial->commPort(), 6);
        EXPECT_TRUE(backend.serial->portOpen());
        const Bytes wire = backend.serial->written();
        // The event loop does not run between the choice and this check, so no poll can mix in,
        // and the reset has to be sent before the signal returns.
        EXPECT_THAT(wire, ::testing::ElementsAre(NoOperation, ResetInterface, QueryVersion));
        window.close();
    });
}

}  // namespace
}  // namespace quillon::test
