// QtConfigView: the configuration window's Qt widgets, made from the
// control table.
#include "backends/qt/QtConfigView.h"

#include "dialog/ControlTable.h"
#include "platform/EventDepth.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QScreen>
#include <QStyle>

#include <stdexcept>

namespace quillon::qt {
namespace {

using dialog::ControlKind;
using dialog::ControlSpec;

// The system's texts are single-byte characters (the interface's version
// text comes straight off the wire), so they travel as Latin-1.
QString qtText(std::string_view text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }
// Characters outside Latin-1 cannot survive this conversion, so a text read back equals the one
// set only within that set.
std::string plainText(const QString& text) { return text.toLatin1().toStdString(); }

// The window was drawn with an 8-point font; the texts must fit the drawn
// widths in whatever font this system has, so the size steps down until
// they do (down to a readable floor).
constexpr double DrawnPointSize = 8.0;
constexpr double SmallestPointSize = 6.0;

// The pixels left for the text inside the drawn width. A label gives up its frame on both sides,
// so a one-pixel border costs two pixels; a check box gives up its indicator and the gap after it,
// as the current style measures them.
int textRoom(const QWidget& widget, const ControlSpec& spec, double dpi)
{
    int room = dialog::twipsToPixels(spec.width, dpi);
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
        room -= 2 * label->frameWidth();
    } else if (spec.kind == ControlKind::CheckBox) {
        const QStyle* style = widget.style();
        room -= style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, &widget) +
                style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, &widget);
    }
    return room;
}

// Measures the table's texts, not what the widgets show now, so a longer text passed to setText
// later has no part in the choice of font. Each text must fit on a single line, although labels
// can wrap.
bool textsFit(const std::map<std::string, QWidget*, std::less<>>& controls, const QFont& font, double dpi)
{
    const QFontMetrics metrics(font);
    for (const ControlSpec& spec : dialog::Controls) {
        // The version read-out is several lines high and wraps.
        if ((spec.kind != ControlKind::Label && spec.kind != ControlKind::CheckBox) ||
            spec.name == dialog::control::lblInterfaceVersion) {
            continue;
        }
        // Every label and check box needs its widget in controls_ by now, which is why the
        // constructor picks the font after its loop.
        const QWidget& widget = *controls.find(spec.name)->second;
        if (metrics.horizontalAdvance(qtText(spec.text)) > textRoom(widget, spec, dpi) ||
            metrics.height() > dialog::twipsToPixels(spec.height, dpi)) {
            return false;
        }
    }
    return true;
}

}  // namespace

QtConfigView::QtConfigView() : dialog_(std::make_unique<QDialog>())
{
    QDialog& window = *dialog_;
    window.setObjectName(ObjectName);
    window.setWindowTitle(qtText(dialog::WindowCaption));
    // A tool window stays out of the task bar; no minimise or maximise, and
    // a size the user cannot change.
    window.setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint);
    // On macOS a tool window otherwise disappears while the application is inactive.
    window.setAttribute(Qt::WA_MacAlwaysShowToolWindow);
    window.setModal(true);

    // Without any screen the layout falls back to 96 dpi, where an inch of 1440 twips is 96
    // pixels.
    const QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
    const double dpi = screen != nullptr ? screen->logicalDotsPerInch() : 96.0;
    const auto px = [dpi](int twips) { return dialog::twipsToPixels(twips, dpi); };
    window.setFixedSize(px(dialog::ClientWidth), px(dialog::ClientHeight));

    for (const ControlSpec& spec : dialog::Controls) {
        QWidget* parent = &window;
        if (!spec.container.empty()) {
            // Only widgets already made can be found, so the table must list a container before
            // the controls inside it.
            parent = controls_.find(spec.container)->second;
        }
        QWidget* made = nullptr;
        switch (spec.kind) {
        case ControlKind::Frame: made = new QGroupBox(qtText(spec.text), parent); break;
        case ControlKind::Label: {
            auto* label = new QLabel(qtText(spec.text), parent);
            label->setWordWrap(true);
            label->setAlignment((spec.centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
            if (spec.border) {
                label->setFrameStyle(QFrame::Box | QFrame::Plain);
                label->setLineWidth(1);
            }
            made = label;
            break;
        }
        case ControlKind::DropDownList: {
            auto* list = new QComboBox(parent);
            list->setEditable(false);
            for (std::string_view entry : dialog::ComEntries) {
                list->addItem(qtText(entry));
            }
            // Adding the first entry to an empty list selects it; this goes back to no selection
            // until selectEntry or the user picks one.
            list->setCurrentIndex(-1);
            const std::string name(spec.name);
            // The activated signal comes from the user's choice only, even of the entry already
            // selected. A selectEntry call does not raise it, so filling in the window never looks
            // like a click. The name is captured by copy because the lambda outlives this pass of
            // the loop.
            QObject::connect(list, &QComboBox::activated, list, [this, name](int) {
                // Declared before the call so that it lives until userClicked returns, including
                // any nested event loop run in there.
                const EventScope scope;
                userClicked(name);
            });
            made = list;
            break;
        }
        case ControlKind::CheckBox: {
            auto* box = new QCheckBox(qtText(spec.text), parent);
            const std::string name(spec.name);
            // Qt updates the box before it emits clicked, so a handler that asks checked() sees
            // the new state. A setChecked call from code does not emit this signal.
            QObject::connect(box, &QCheckBox::clicked, box, [this, name](bool) {
                const EventScope scope;
                userClicked(name);
            });
            made = box;
            break;
        }
        case ControlKind::Timer:
            // The form's timers come from the platform's timer seam.
            continue;
        }
        made->setObjectName(qtText(spec.name));
        // Qt places a child relative to its parent, so a control in a frame has its position
        // counted from that frame's corner.
        made->setGeometry(px(spec.left), px(spec.top), px(spec.width), px(spec.height));
        controls_.emplace(std::string(spec.name), made);
    }

    QFont font = window.font();
    font.setPointSizeF(DrawnPointSize);
    // Tries 8, 7.5, 7 and so on. If 6.5 still fails, the size becomes 6 and the loop ends there,
    // whether or not the texts fit.
    while (!textsFit(controls_, font, dpi) && font.pointSizeF() > SmallestPointSize) {
        font.setPointSizeF(font.pointSizeF() - 0.5);
    }
    // The children inherit the window's font, so setting it once here reaches every control.
    window.setFont(font);
}

// The dialog owns the control widgets as its Qt children and deletes them; the pointers in
// controls_ own nothing.
QtConfigView::~QtConfigView() = default;

// Throws for an unknown name instead of returning null, so the methods below use the result
// directly.
QWidget& QtConfigView::widget(std::string_view control) const
{
    const auto found = controls_.find(control);
    if (found == controls_.end()) {
        throw std::invalid_argument("no control named " + std::string(control));
    }
    return *found->second;
}

// A check box is handled as a QAbstractButton. A drop-down list matches no branch and stays
// unchanged, although text() does return its current entry.
void QtConfigView::setText(std::string_view control, const std::string& text)
{
    QWidget& target = widget(control);
    if (auto* label = qobject_cast<QLabel*>(&target)) {
        label->setText(qtText(text));
    } else if (auto* frame = qobject_cast<QGroupBox*>(&target)) {
        frame->setTitle(qtText(text));
    } else if (auto* button = qobject_cast<QAbstractButton*>(&target)) {
        button->setText(qtText(text));
    }
}

std::string QtConfigView::text(std::string_view control) const
{
    const QWidget& target = widget(control);
    if (const auto* label = qobject_cast<const QLabel*>(&target)) {
        return plainText(label->text());
    }
    if (const auto* frame = qobject_cast<const QGroupBox*>(&target)) {
        return plainText(frame->title());
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(&target)) {
        return plainText(button->text());
    }
    if (const auto* list = qobject_cast<const QComboBox*>(&target)) {
        return plainText(list->currentText());
    }
    return {};
}

// An index of -1 clears the selection; a control that is not a list is left alone.
void QtConfigView::selectEntry(std::string_view control, int index)
{
    if (auto* list = qobject_cast<QComboBox*>(&widget(control))) {
        list->setCurrentIndex(index);
    }
}

// The result -1 means either that nothing is selected or that the control is not a list.
int QtConfigView::selectedEntry(std::string_view control) const
{
    const auto* list = qobject_cast<const QComboBox*>(&widget(control));
    return list != nullptr ? list->currentIndex() : -1;
}

void QtConfigView::setChecked(std::string_view control, bool checked)
{
    if (auto* box = qobject_cast<QCheckBox*>(&widget(control))) {
        box->setChecked(checked);
    }
}

bool QtConfigView::checked(std::string_view control) const
{
    const auto* box = qobject_cast<const QCheckBox*>(&widget(control));
    return box != nullptr && box->isChecked();
}

// Blocks in a nested event loop until the dialog closes; the click handlers run inside this call.
void QtConfigView::showModal()
{
    // A dialog without a parent that was never moved is centred on the
    // screen by QDialog itself, window frame included.
    dialog_->exec();
}

// Ends the exec() in showModal. The dialog is only hidden, not deleted, so its controls can still
// be read afterwards.
void QtConfigView::close() { dialog_->close(); }

}  // namespace quillon::qt
