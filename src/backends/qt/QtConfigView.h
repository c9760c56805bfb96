// The configuration window in Qt Widgets, built from the dialog's control
// table: a modal tool window with every control named as in the table, so
// tests and tools find them with findChild. Changes from code are silent;
// only the user's choice in the list (activated) and the user's click on a
// box (clicked) reach frmConfig.
#pragma once

#include "platform/ConfigView.h"

#include <map>
#include <memory>
#include <string>

class QDialog;
class QWidget;

namespace quillon::qt {

class QtConfigView : public ConfigView {
public:
    // Needs the host's QApplication.
    QtConfigView();
    ~QtConfigView() override;

    void setText(std::string_view control, const std::string& text) override;
    std::string text(std::string_view control) const override;
    void selectEntry(std::string_view control, int index) override;
    int selectedEntry(std::string_view control) const override;
    void setChecked(std::string_view control, bool checked) override;
    bool checked(std::string_view control) const override;
    void showModal() override;
    void close() override;

    QDialog& window() { return *dialog_; }

    // The window's object name, for tools that look for the open dialog.
    static constexpr const char* ObjectName = "frmConfig";

private:
    QWidget& widget(std::string_view control) const;

    std::unique_ptr<QDialog> dialog_;
    std::map<std::string, QWidget*, std::less<>> controls_;
};

}  // namespace quillon::qt
