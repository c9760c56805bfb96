// DispatchHelper: calling the host's helper object by name through IDispatch.
#include "plugins/dll/DispatchHelper.h"

#include "backends/win32/Text.h"

#include <oleauto.h>

#include <string>

namespace quillon::dll {

using win32::widen;

DispatchHelper::DispatchHelper(IDispatch* dispatch) : dispatch_(dispatch) { dispatch_->AddRef(); }

DispatchHelper::~DispatchHelper() { dispatch_->Release(); }

void DispatchHelper::invoke(std::string_view name, const std::vector<HelperArg>& args)
{
    std::wstring wide = widen(name);
    LPOLESTR names[] = {wide.data()};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) {
        return;  // a helper without the method ignores the call
    }
    // IDispatch takes the arguments last to first.
    std::vector<VARIANTARG> values(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        VARIANTARG& v = values[args.size() - 1 - i];
        VariantInit(&v);
        if (const auto* number = std::get_if<std::int32_t>(&args[i])) {
            V_VT(&v) = VT_I4;
            V_I4(&v) = *number;
        } else {
            V_VT(&v) = VT_UI1;
            V_UI1(&v) = std::get<std::uint8_t>(args[i]);
        }
    }
    DISPPARAMS params{values.data(), nullptr, static_cast<UINT>(values.size()), 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception{};
    UINT badArg = 0;
    // The plugin relies on nothing the helper returns, failures included.
    dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &exception, &badArg);
    VariantClear(&result);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
}

}  // namespace quillon::dll
