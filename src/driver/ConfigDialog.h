// How Configure shows the configuration dialog: frmConfig in the window the
// backend makes (Platform::createConfigView), on the plugin-wide state
// through dialog::ConfigState, which the driver gives it. A backend that
// makes no window shows nothing.
#pragma once

#include "dialog/ConfigState.h"

#include <memory>

namespace quillon {

// Shows the dialog modally and returns once it is closed.
void showConfigDialog();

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
