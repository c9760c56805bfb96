// quillon-host.exe's helper object: the IDispatch whose one method
// VLMR_DMXIn_SetChannel the plugin calls for every DMX-In value.
#include "HelperObject.h"

#include <oleauto.h>

namespace quillon::host {
namespace {
// Takes channel values from the plugin through late-bound automation and remembers the last one
// per channel. GetIDsOfNames turns the one known name into this id, and Invoke accepts no other,
// converts the two arguments, stores them and then calls onDmxIn_. No type information is offered,
// so a caller has to go by name. The last Release deletes the object, so it must be created with
// new.
constexpr DISPID DmxInSetChannel = 1;
}

HelperObject::HelperObject(OnDmxIn onDmxIn) : onDmxIn_(std::move(onDmxIn)) {}

HRESULT HelperObject::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr) {
        return E_POINTER;
    }
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG HelperObject::AddRef() { return static_cast<ULONG>(references_.add()); }

ULONG HelperObject::Release()
{
    return static_cast<ULONG>(references_.release([this] { delete this; }));
}

HRESULT HelperObject::GetTypeInfoCount(UINT* count)
{
    if (count == nullptr) {
        return E_POINTER;
    }
    *count = 0;
    return S_OK;
}

HRESULT HelperObject::GetTypeInfo(UINT, LCID, ITypeInfo** info)
{
    if (info != nullptr) {
        *info = nullptr;
    }
    return DISP_E_BADINDEX;
}

HRESULT HelperObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids)
{
    if (names == nullptr || ids == nullptr || count == 0) {
        return E_POINTER;
    }
    HRESULT result = S_OK;
    for (UINT i = 0; i < count; ++i) {
        // Each id is set to unknown first, so a caller that gets an error finds no stale number.
        // Names after the first would be parameter names.
        ids[i] = DISPID_UNKNOWN;
    }
    // Names are matched without regard to case, as automation does.
    if (lstrcmpiW(names[0], L"VLMR_DMXIn_SetChannel") == 0) {
        ids[0] = DmxInSetChannel;
    } else {
        result = DISP_E_UNKNOWNNAME;
    }
    if (count > 1) {
        result = DISP_E_UNKNOWNNAME;  // the method has no named arguments
    }
    return result;
}

HRESULT HelperObject::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                             UINT* badArg)
{
    if (id != DmxInSetChannel) {
        return DISP_E_MEMBERNOTFOUND;
    }
    if ((flags & DISPATCH_METHOD) == 0) {
        return DISP_E_MEMBERNOTFOUND;
    }
    if (params == nullptr || params->cArgs != 2) {
        return DISP_E_BADPARAMCOUNT;
    }
    if (params->cNamedArgs != 0) {
        return DISP_E_NONAMEDARGS;
    }
    // Arguments come last to first; by value or by reference alike.
    long values[2] = {};
    for (UINT i = 0; i < 2; ++i) {
        VARIANT converted;
        VariantInit(&converted);
        // i counts in declared order: 0 reads rgvarg[1], the channel, and 1 reads rgvarg[0], the
        // value. A VT_I4 result owns no memory, so it needs no VariantClear.
        if (FAILED(VariantChangeType(&converted, &params->rgvarg[1 - i], 0, VT_I4))) {
            if (badArg != nullptr) {
                *badArg = 1 - i;
            }
            return DISP_E_TYPEMISMATCH;
        }
        values[i] = V_I4(&converted);
    }
    if (result != nullptr) {
        VariantInit(result);
    }
    // Channel 1 is kept at index 0 and channel 512 at index 511. Storing keeps the low 8 bits, so
    // 300 becomes 44, while the callback gets both numbers as they came, for other channels too.
    if (values[0] >= 1 && values[0] <= 512) {
        values_[static_cast<std::size_t>(values[0] - 1)] = static_cast<std::uint8_t>(values[1]);
        seen_[static_cast<std::size_t>(values[0] - 1)] = true;
    }
    if (onDmxIn_) {
        onDmxIn_(values[0], values[1]);
    }
    return S_OK;
}

}  // namespace quillon::host
