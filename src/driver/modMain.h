// Plugin-wide shared state: one instance per loaded plugin, read and written
// by the driver objects and the configuration dialog.
#pragma once

#include <memory>
#include <string>

namespace quillon {

class HWInterface;
class HostHelper;
class frmMain;

struct ModMain {
    std::shared_ptr<HWInterface> CurrentHardware;
    std::shared_ptr<HostHelper> PluginHelper;
    bool DMXOutActive = false;
    bool DMXInActive = false;
    std::string InterfaceVersionText;
    std::string LastStartCodeText;
    std::string HighestChannelText;
    std::string RefreshRateText;
    // The hidden form that owns the serial control; loaded by the first init
    // and kept while the plugin is loaded, like any loaded form.
    std::unique_ptr<frmMain> MainForm;

    ModMain();
    ~ModMain();
};

ModMain& modMain();

// Puts the shared state back to how a freshly loaded plugin has it (tests,
// and the component when its last object is gone).
void resetModMain();

inline constexpr const char* NoInterfaceText = "No Interface found";
inline constexpr const char* NoDmxInText = "No DMX in";

}  // namespace quillon
