// modMain: the one shared state of a loaded plugin, and putting it back.
#include "driver/modMain.h"

#include "driver/frmMain.h"
#include "link/HWInterface.h"
#include "platform/HostHelper.h"

namespace quillon {

ModMain::ModMain() = default;
ModMain::~ModMain() = default;

ModMain& modMain()
{
    static ModMain state;
    return state;
}

void resetModMain()
{
    ModMain& state = modMain();
    state.CurrentHardware.reset();
    state.PluginHelper.reset();
    state.DMXOutActive = false;
    state.DMXInActive = false;
    state.InterfaceVersionText.clear();
    state.LastStartCodeText.clear();
    state.HighestChannelText.clear();
    state.RefreshRateText.clear();
    state.MainForm.reset();
}

}  // namespace quillon
