// quillon-host's hands on the plugin's open configuration window (the dialog
// commands, hostscript/DialogCommands.cpp): they act on it as a user would,
// from the event loop, while the configure call waits inside the window's own
// loop.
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

namespace quillon::host {
namespace {

constexpr const char* WindowName = "frmConfig";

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

// Runs `action` on the open window's control `name`, or says why not.
template <typename Action>
void withControl(const std::string& name, Action action)
{
    QWidget* window = findWindow(true);
    if (window == nullptr) {
        dialogFail("no dialog is open");
        return;
    }
    QWidget* control = window->findChild<QWidget*>(qtText(name));
    if (control == nullptr) {
        dialogFail("the dialog has no control named " + name);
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

class QtDialog final : public DialogActions {
public:
    void select(const std::string& name, const std::string& entry) override
    {
        withControl(name, [&](QWidget& control) {
            auto* list = qobject_cast<QComboBox*>(&control);
            if (list == nullptr) {
                dialogFail(name + " is not a list");
                return;
            }
            const int index = list->findText(qtText(entry), Qt::MatchExactly);
            if (index < 0) {
                dialogFail(name + " has no entry " + entry);
                return;
            }
            // What the list itself does when the user picks an entry.
            list->setCurrentIndex(index);
            emit list->activated(index);
            emit list->textActivated(list->itemText(index));
            printLine("dialog -> ok");
        });
    }

    void check(const std::string& name, bool on) override
    {
        withControl(name, [&](QWidget& control) {
            auto* box = qobject_cast<QAbstractButton*>(&control);
            if (box == nullptr || !box->isCheckable()) {
                dialogFail(name + " is not a check box");
                return;
            }
            if (box->isChecked() != on) {
                box->click();
            }
            printLine("dialog -> ok");
        });
    }

    void text(const std::string& name) override
    {
        withControl(name, [&](QWidget& control) {
            const std::optional<QString> shown = controlText(control);
            if (!shown) {
                dialogFail(name + " has no text");
                return;
            }
            printLine("dialog " + name + " = " + shown->toStdString());
        });
    }

    void grab(const std::string& file) override
    {
        QWidget* window = findWindow(true);
        if (window == nullptr) {
            dialogFail("no dialog is open");
            return;
        }
        if (!window->grab().save(qtText(file))) {
            dialogFail("cannot save a picture to " + file);
            return;
        }
        printLine("dialog -> ok " + file);
    }

    bool close() override
    {
        QWidget* window = findWindow(true);
        if (window == nullptr) {
            return false;
        }
        window->close();
        return true;
    }

    bool gone() override { return findWindow(false) == nullptr; }

    std::optional<std::string> shownText(const std::string& name) override
    {
        QWidget* window = findWindow(true);
        QWidget* control = window != nullptr ? window->findChild<QWidget*>(qtText(name)) : nullptr;
        const std::optional<QString> shown = control != nullptr ? controlText(*control) : std::nullopt;
        return shown ? std::optional(shown->toStdString()) : std::nullopt;
    }
};

}  // namespace

DialogActions& hostDialog()
{
    static QtDialog dialog;
    return dialog;
}

}  // namespace quillon::host
