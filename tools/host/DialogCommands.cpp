// The dialog commands of quillon-host: they act on the plugin's open
// configuration window as a user would, from the event loop, while the
// configure call waits inside the window's own loop.
//
//   dialog select CONTROL ENTRY     the user picks ENTRY in the list
//   dialog check CONTROL on|off     the user clicks the box, if it is not so already
//   dialog text CONTROL             prints "dialog CONTROL = TEXT"
//   dialog await CONTROL TEXT [MS]  runs the loop until CONTROL shows TEXT (default 5000 ms)
//   dialog close                    closes the window and waits until configure is back
//   dialog grab FILE.png            saves a picture of the window
//
// The host knows the window only as a Qt top-level widget named frmConfig
// and its controls by their object names; it needs nothing from the plugin.
#include "Output.h"
#include "Script.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>

#include <charconv>
#include <memory>

namespace quillon::host {
namespace {

constexpr const char* WindowName = "frmConfig";
constexpr int CloseTimeoutMs = 10000;

const char* const Usage =
    "usage: dialog select CONTROL ENTRY | check CONTROL on|off | text CONTROL | await CONTROL TEXT [MS] | close | "
    "grab FILE.png";

QString qtText(const std::string& text) { return QString::fromStdString(text); }

// Every window named frmConfig, shown or not: a closed one lingers until the
// configure call has unwound.
QWidget* findWindow(bool visibleOnly)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String(WindowName) && (!visibleOnly || widget->isVisible())) {
            return widget;
        }
    }
    return nullptr;
}

void fail(const std::string& why) { printLine("dialog -> error: " + why); }

// Runs `action` on the open window's control `name`, or says why not.
template <typename Action>
void withControl(const std::string& name, Action action)
{
    QWidget* window = findWindow(true);
    if (window == nullptr) {
        fail("no dialog is open");
        return;
    }
    QWidget* control = window->findChild<QWidget*>(qtText(name));
    if (control == nullptr) {
        fail("the dialog has no control named " + name);
        return;
    }
    action(*control);
}

std::optional<QString> controlText(const QWidget& control)
{
    if (const auto* label = qobject_cast<const QLabel*>(&control)) {
        return label->text();
    }
    if (const auto* list = qobject_cast<const QComboBox*>(&control)) {
        return list->currentText();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(&control)) {
        return button->text();
    }
    if (const auto* frame = qobject_cast<const QGroupBox*>(&control)) {
        return frame->title();
    }
    return std::nullopt;
}

void select(const std::string& name, const std::string& entry)
{
    withControl(name, [&](QWidget& control) {
        auto* list = qobject_cast<QComboBox*>(&control);
        if (list == nullptr) {
            fail(name + " is not a list");
            return;
        }
        const int index = list->findText(qtText(entry), Qt::MatchExactly);
        if (index < 0) {
            fail(name + " has no entry " + entry);
            return;
        }
        // What the list itself does when the user picks an entry.
        list->setCurrentIndex(index);
        emit list->activated(index);
        emit list->textActivated(list->itemText(index));
        printLine("dialog -> ok");
    });
}

void check(const std::string& name, bool on)
{
    withControl(name, [&](QWidget& control) {
        auto* box = qobject_cast<QAbstractButton*>(&control);
        if (box == nullptr || !box->isCheckable()) {
            fail(name + " is not a check box");
            return;
        }
        if (box->isChecked() != on) {
            box->click();
        }
        printLine("dialog -> ok");
    });
}

void text(const std::string& name)
{
    withControl(name, [&](QWidget& control) {
        const std::optional<QString> shown = controlText(control);
        if (!shown) {
            fail(name + " has no text");
            return;
        }
        printLine("dialog " + name + " = " + shown->toStdString());
    });
}

void grab(const std::string& file)
{
    QWidget* window = findWindow(true);
    if (window == nullptr) {
        fail("no dialog is open");
        return;
    }
    if (!window->grab().save(qtText(file))) {
        fail("cannot save a picture to " + file);
        return;
    }
    printLine("dialog -> ok " + file);
}

std::string parseAwait(const Args& args, Step& step)
{
    constexpr long long MaxWait = 24LL * 3600 * 1000;
    long long timeout = 5000;
    if (args.size() < 3 || args.size() > 4) {
        return "usage: dialog await CONTROL TEXT [MS]";
    }
    if (args.size() == 4) {
        const std::string& ms = args[3];
        const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), timeout);
        if (ec != std::errc() || end != ms.data() + ms.size() || timeout < 0 || timeout > MaxWait) {
            return "MS must be a whole number from 0 to " + std::to_string(MaxWait) + ", not \"" + ms + "\"";
        }
    }
    const std::string name = args[1];
    const std::string wanted = args[2];
    // The last text seen, for the timeout line; "" until the window is there.
    auto seen = std::make_shared<std::optional<std::string>>();
    step.run = [] {};
    step.until = [name, wanted, seen] {
        QWidget* window = findWindow(true);
        QWidget* control = window != nullptr ? window->findChild<QWidget*>(qtText(name)) : nullptr;
        const std::optional<QString> shown = control != nullptr ? controlText(*control) : std::nullopt;
        *seen = shown ? std::optional(shown->toStdString()) : std::nullopt;
        if (*seen == wanted) {
            printLine("dialog " + name + " = " + wanted);
            return true;
        }
        return false;
    };
    step.timeoutMs = static_cast<int>(timeout);
    step.onTimeout = [name, wanted, timeout, seen] {
        printLine("dialog -> timeout after " + std::to_string(timeout) + " ms waiting for " + name + " = " + wanted +
                  (*seen ? " (it shows " + **seen + ")" : " (no dialog shows it)"));
    };
    return {};
}

}  // namespace

std::string parseDialog(Session&, const Args& args, Step& step)
{
    if (args.empty()) {
        return Usage;
    }
    const std::string& what = args[0];
    if (what == "select" && args.size() == 3) {
        step.run = [name = args[1], entry = args[2]] { select(name, entry); };
    } else if (what == "check" && args.size() == 3 && (args[2] == "on" || args[2] == "off")) {
        step.run = [name = args[1], on = args[2] == "on"] { check(name, on); };
    } else if (what == "text" && args.size() == 2) {
        step.run = [name = args[1]] { text(name); };
    } else if (what == "await") {
        return parseAwait(args, step);
    } else if (what == "close" && args.size() == 1) {
        step.run = [] {
            QWidget* window = findWindow(true);
            if (window == nullptr) {
                fail("no dialog is open");
                return;
            }
            window->close();
            printLine("dialog -> ok");
        };
        // The next line waits until the window is gone: the plugin deletes it
        // inside Configure, which then returns without running the loop again,
        // so the next line sees what Configure sent after closing.
        step.until = [] { return findWindow(false) == nullptr; };
        step.timeoutMs = CloseTimeoutMs;
        step.onTimeout = [] { fail("the dialog did not go within " + std::to_string(CloseTimeoutMs) + " ms"); };
    } else if (what == "grab" && args.size() == 2) {
        step.run = [file = args[1]] { grab(file); };
    } else {
        return Usage;
    }
    return {};
}

}  // namespace quillon::host
