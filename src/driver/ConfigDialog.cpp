// ConfigDialog: the dialog's view of modMain, and one showing of the dialog.
#include "driver/ConfigDialog.h"

#include "dialog/frmConfig.h"
#include "driver/modMain.h"
#include "platform/Platform.h"

namespace quillon {

// Passes the dialog's reads and writes straight through to modMain's shared state and runs one
// modal showing on top of it. hardware() returns a shared owner, so a link fetched by a handler
// outlives a Term that empties CurrentHardware.
std::shared_ptr<HWInterface> PluginConfigState::hardware() const { return modMain().CurrentHardware; }
bool PluginConfigState::dmxOutActive() const { return modMain().DMXOutActive; }
bool PluginConfigState::dmxInActive() const { return modMain().DMXInActive; }

void PluginConfigState::setActive(bool dmxOut, bool dmxIn)
{
    ModMain& state = modMain();
    state.DMXOutActive = dmxOut;
    state.DMXInActive = dmxIn;
}

dialog::ConfigState::Readouts PluginConfigState::readouts() const
{
    const ModMain& state = modMain();
    return {state.InterfaceVersionText, state.LastStartCodeText, state.HighestChannelText, state.RefreshRateText};
}

void PluginConfigState::forgetInterfaceVersion() { modMain().InterfaceVersionText = NoInterfaceText; }

void showConfigDialog()
{
    const std::unique_ptr<ConfigView> view = platform().createConfigView();
    if (!view) {
        return;
    }
    // Order matters: the form keeps references to the view and this state, and its destructor
    // still calls the view, so it must be destroyed first.
    PluginConfigState state;
    dialog::frmConfig form(*view, state);
    form.Show();
}

}  // namespace quillon
