// The helper object a host hands to init: the plugin calls
// VLMR_DMXIn_SetChannel(Channel, Value) on it by name for every DMX-In value.
// quillon-host prints "dmxin <channel> <value>" for each; other programs built
// on the loader (the benches, the bridges) switch the line off.
#pragma once

#include "quillon/Quillon.h"
#include "quillon/ReferenceCount.h"

#include <array>
#include <cstdint>
#include <functional>

namespace quillon::host {

class HelperObject {
public:
    HelperObject();
    HelperObject(const HelperObject&) = delete;
    HelperObject& operator=(const HelperObject&) = delete;

    // The pointer the plugin receives; the host keeps its own reference for
    // as long as this object lives.
    QuillonHostHelper* iface() { return &iface_; }

    // Last value per channel (1..512) and how many values arrived in all.
    std::uint8_t lastValue(int channel) const { return values_[static_cast<std::size_t>(channel - 1)]; }
    bool seen(int channel) const { return seen_[static_cast<std::size_t>(channel - 1)]; }
    std::uint64_t received() const { return received_; }

    std::uint32_t references() const { return refs_.count(); }

    // Whether each value is printed as "dmxin <channel> <value>" (the default).
    void setPrintsValues(bool prints) { printsValues_ = prints; }
    // Called for each value after it was printed, from inside the plugin's call.
    void setOnDmxIn(std::function<void(int channel, int value)> handler) { onDmxIn_ = std::move(handler); }

private:
    static QuillonResult queryInterface(QuillonHostHelper* self, const QuillonGuid* iid, void** out);
    static std::uint32_t addRef(QuillonHostHelper* self);
    static std::uint32_t release(QuillonHostHelper* self);
    static QuillonResult invoke(QuillonHostHelper* self, const QuillonText* name, const QuillonArg* args,
                                std::uint32_t count);

    QuillonHostHelper iface_;  // first member: the plugin's pointer is to it
    ReferenceCount<std::uint32_t> refs_;
    std::array<std::uint8_t, 512> values_{};
    std::array<bool, 512> seen_{};
    std::uint64_t received_ = 0;
    bool printsValues_ = true;
    std::function<void(int channel, int value)> onDmxIn_;
};

}  // namespace quillon::host
