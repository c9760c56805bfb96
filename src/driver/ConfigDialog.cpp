#include "driver/ConfigDialog.h"

#include "driver/modMain.h"

namespace quillon {
namespace {

ShowConfigDialog& configDialog()
{
    static ShowConfigDialog show;
    return show;
}

}  // namespace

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

void setShowConfigDialog(ShowConfigDialog show) { configDialog() = std::move(show); }

void showConfigDialog()
{
    if (configDialog()) {
        ShowConfigDialog show = configDialog();
        show();
    }
}

void installConfigDialog(dialog::ConfigViewFactory makeView)
{
    if (!makeView) {
        setShowConfigDialog(nullptr);
        return;
    }
    setShowConfigDialog([makeView = std::move(makeView)] {
        PluginConfigState state;
        dialog::showConfigDialog(makeView, state);
    });
}

}  // namespace quillon
