// The host's helper object: an IDispatch with the one method the plugin
// calls by name, VLMR_DMXIn_SetChannel(Channel, Value). Late-bound only, as
// the plugin calls it.
#pragma once

#include "quillon/ReferenceCount.h"

#include <oaidl.h>

#include <array>
#include <cstdint>
#include <functional>

namespace quillon::host {

class HelperObject final : public IDispatch {
public:
    using OnDmxIn = std::function<void(long channel, long value)>;

    // Starts with one reference.
    explicit HelperObject(OnDmxIn onDmxIn);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* badArg) override;

    // References still held, for tests of the plugin's reference handling.
    LONG references() const { return references_.count(); }

    // Last value per channel (1..512) and whether one arrived.
    std::uint8_t lastValue(int channel) const { return values_[static_cast<std::size_t>(channel - 1)]; }
    bool seen(int channel) const { return seen_[static_cast<std::size_t>(channel - 1)]; }

private:
    ~HelperObject() = default;

    ReferenceCount<LONG, CountThreads::Any> references_;
    OnDmxIn onDmxIn_;
    std::array<std::uint8_t, 512> values_{};
    std::array<bool, 512> seen_{};
};

}  // namespace quillon::host
