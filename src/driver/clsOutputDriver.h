// The plugin's public class, called by the host on its user-interface thread:
// init once, then Enable/Disable/SetChannel/Configure/PluginName in any order,
// then Term once. It owns the link and keeps the plugin-wide state of modMain.
//
// The plugin reports its own failures as a false result, a notification that
// ends in the log, or a dropped request. What the platform raises where the
// plugin does not guard (an unconvertible setting, a call that needs init
// first) leaves as PlatformError, which the component boundary hands to the
// host as the failing call's error.
#pragma once

#include "link/HWInterface.h"
#include "platform/PlatformError.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillon {

class HostHelper;
struct ModMain;

class clsOutputDriver {
public:
    clsOutputDriver() = default;
    ~clsOutputDriver();
    clsOutputDriver(const clsOutputDriver&) = delete;
    clsOutputDriver& operator=(const clsOutputDriver&) = delete;

    // The methods of _clsOutputDriver, in their order.
    bool Disable();
    bool Enable();
    std::string PluginName() const;
    bool SetChannel(std::int32_t& Channel, std::int32_t& Value);
    bool Configure();
    bool init(const std::string& CallingAppTitle, const std::string& MyFilename,
              std::shared_ptr<HostHelper> VLMRPluginHelper);
    bool Term();

    // The link of this object's init (the system's field Hardware).
    const std::shared_ptr<HWInterface>& Hardware() const { return hardware_; }

    // The handler of Hardware's Notify event.
    void Hardware_Notify(std::string_view Source, const NotifyInfo& Info);

    static constexpr const char* Name = "Quillon - USB DMX Interface";
    static constexpr const char* TooOldTitle = "Velomar too old";
    static const std::string& tooOldText();

private:
    void SetInterfaceParams();
    // What Enable sends once the port is open: NoOperation, ResetInterface
    // and the two directions. Also run by the link when a port comes back.
    void resetInterface();
    // Stops the link calling back into this object.
    void detachHardware();
    void showHostTooOld();
    HWInterface& requireHardware(const char* call);
    std::optional<PlatformError> loadSettings(ModMain& state);
    std::string section() const { return "Plugins\\" + myFilename_; }

    std::shared_ptr<HWInterface> hardware_;
    std::string callingAppTitle_;
    std::string myFilename_;
};

}  // namespace quillon
