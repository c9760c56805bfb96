// The seam between the dialog's behaviour (frmConfig) and a window toolkit:
// the configuration window, as a backend makes it (Platform::createConfigView).
//
// A view is built from the control table and addresses its controls by name.
// It is deliberately plain: setting a control from code never calls back.
// Only what the user does comes back, through the click handler, after the
// view has already changed the control (the list shows the chosen entry, the
// box shows its new state). The toolkit's rules about code-driven clicks are
// applied once, by frmConfig, so every view behaves alike.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillon {

class ConfigView {
public:
    using ClickHandler = std::function<void(std::string_view control)>;

    virtual ~ConfigView() = default;

    // Labels, frames and check boxes: their text. The drop-down list: the
    // text of the selected entry, "" when none is selected.
    virtual void setText(std::string_view control, const std::string& text) = 0;
    virtual std::string text(std::string_view control) const = 0;

    // Drop-down list: the selected entry's index, -1 for none.
    virtual void selectEntry(std::string_view control, int index) = 0;
    virtual int selectedEntry(std::string_view control) const = 0;

    virtual void setChecked(std::string_view control, bool checked) = 0;
    virtual bool checked(std::string_view control) const = 0;

    // Shows the window modally and returns once it is closed, by the user or
    // by close(). Events keep being delivered meanwhile (a nested loop).
    virtual void showModal() = 0;
    virtual void close() = 0;

    void setClickHandler(ClickHandler handler) { onClick_ = std::move(handler); }

protected:
    // A view calls this when the user picked a list entry or clicked a box.
    void userClicked(std::string_view control)
    {
        if (onClick_) {
            auto handler = onClick_;
            handler(control);
        }
    }

private:
    ClickHandler onClick_;
};

}  // namespace quillon
