// What the script's commands act on in quillon-host.exe: the plugin through
// IDispatch and the helper object. Filled in by main before the first line
// runs.
#pragma once

#include "DispatchDriver.h"
#include "Script.h"

#include <optional>
#include <string>

namespace quillon::host {

class HelperObject;

struct DispatchCalls final : PluginCalls {
    std::optional<DispatchDriver> driver;  // the plugin object, made by ProgID
    std::string progId;
    HelperObject* helper = nullptr;
    std::string fileName;
    bool releaseOnDmxIn = false;

    CallResult init(const std::string& title, const std::string& file) override;
    CallResult call(BoolCall which) override;
    CallResult setChannel(std::int32_t& channel, std::int32_t& value) override;
    CallResult pluginName() override;
    std::string pluginFileName() const override { return fileName; }
    bool dmxInHolds(int channel, int value) const override;
    CallResult releaseObject(bool onNextDmxIn) override;
    CallResult createObject() override;

    // The helper's VLMR_DMXIn_SetChannel, after the value was printed.
    void dmxInArrived(long channel, long value);
};

}  // namespace quillon::host
