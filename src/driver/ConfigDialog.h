// How Configure shows the configuration dialog. A backend plugs its window
// in here (installConfigDialog); with nothing plugged in, nothing shows. The
// dialog works on the plugin-wide state through dialog::ConfigState, which
// the driver gives it.
#pragma once

#include "dialog/ConfigState.h"
#include "dialog/frmConfig.h"

#include <functional>

namespace quillon {

using ShowConfigDialog = std::function<void()>;

void setShowConfigDialog(ShowConfigDialog show);
// Shows the dialog modally and returns once it is closed.
void showConfigDialog();

// Makes Configure show frmConfig on the plugin-wide state in a view made by
// `makeView` (one view per showing). An empty factory takes the dialog out
// again.
void installConfigDialog(dialog::ConfigViewFactory makeView);

// The dialog's view of the plugin-wide state (modMain), read afresh on every
// call: the host may call Term, and so empty the link, from the dialog's
// nested loop.
class PluginConfigState : public dialog::ConfigState {
public:
    std::shared_ptr<HWInterface> hardware() const override;
    bool dmxOutActive() const override;
    bool dmxInActive() const override;
    void setActive(bool dmxOut, bool dmxIn) override;
    Readouts readouts() const override;
    void forgetInterfaceVersion() override;
};

}  // namespace quillon
