// LateBound: converting a late-bound caller's arguments, and writing the
// by-reference ones back.
#include "plugins/dll/LateBound.h"

#include <oleauto.h>

namespace quillon::dll {
namespace {

// The runtime's error numbers for what goes wrong with an argument.
HRESULT runtimeError(unsigned number) { return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, number); }
// Passed through runtimeError, these become 0x800A0006, 0x800A000D and 0x800A01C1.
constexpr unsigned Overflow = 6;
constexpr unsigned TypeMismatch = 13;
constexpr unsigned ArgumentNotOptional = 449;

// Automation marks an omitted argument with this one error code; a VT_ERROR holding another code
// counts as a value that was passed.
bool leftOut(const VARIANT& value) { return V_VT(&value) == VT_ERROR && V_ERROR(&value) == DISP_E_PARAMNOTFOUND; }

// Types a caller's variable keeps when a value is written back into it.
bool keepsItsType(VARTYPE type)
{
    // Each type listed here has a case in storeThrough. One added here alone would be converted by
    // writeBack and then dropped there.
    switch (type) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DECIMAL:
    case VT_BOOL:
    case VT_BSTR: return true;
    default: return false;
    }
}

// Stores `value` (already of the reference's base type) through a typed
// reference; takes over what `value` owns.
void storeThrough(const VARIANT& reference, VARIANT& value)
{
    switch (V_VT(&reference) & VT_TYPEMASK) {
    case VT_I1: *V_I1REF(&reference) = V_I1(&value); break;
    case VT_UI1: *V_UI1REF(&reference) = V_UI1(&value); break;
    case VT_I2: *V_I2REF(&reference) = V_I2(&value); break;
    case VT_UI2: *V_UI2REF(&reference) = V_UI2(&value); break;
    case VT_I4: *V_I4REF(&reference) = V_I4(&value); break;
    case VT_UI4: *V_UI4REF(&reference) = V_UI4(&value); break;
    case VT_I8: *V_I8REF(&reference) = V_I8(&value); break;
    case VT_UI8: *V_UI8REF(&reference) = V_UI8(&value); break;
    case VT_INT: *V_INTREF(&reference) = V_INT(&value); break;
    case VT_UINT: *V_UINTREF(&reference) = V_UINT(&value); break;
    case VT_R4: *V_R4REF(&reference) = V_R4(&value); break;
    case VT_R8: *V_R8REF(&reference) = V_R8(&value); break;
    case VT_CY: *V_CYREF(&reference) = V_CY(&value); break;
    case VT_DECIMAL: *V_DECIMALREF(&reference) = V_DECIMAL(&value); break;
    case VT_BOOL: *V_BOOLREF(&reference) = V_BOOL(&value); break;
    case VT_BSTR:
        // The caller's variable owns its old string, so it is freed before the pointer is
        // overwritten; a null one is ignored.
        SysFreeString(*V_BSTRREF(&reference));
        *V_BSTRREF(&reference) = V_BSTR(&value);
        // Without this the VariantClear below would free the string just handed over.
        V_VT(&value) = VT_EMPTY;  // now the caller's
        break;
    default: break;
    }
    VariantClear(&value);
}

}  // namespace

LateBoundArguments::LateBoundArguments(const DISPPARAMS& params, LCID lcid, const char* method)
    : params_(params),
      lcid_(lcid),
      method_(method)
{}

// The array runs last to first: with three arguments, position 0 is rgvarg[2]. The position must
// be below count(), or the subtraction wraps.
VARIANT& LateBoundArguments::raw(std::size_t position) const { return params_.rgvarg[count() - 1 - position]; }

VARIANT LateBoundArguments::valueOf(std::size_t position) const
{
    const VARIANT& argument = raw(position);
    VARIANT* source = &raw(position);
    // Stepping through to the variable here lets a null reference be caught below as a type
    // mismatch.
    if (V_VT(&argument) == (VT_BYREF | VT_VARIANT)) {
        source = V_VARIANTREF(&argument);
    }
    VARIANT value;
    VariantInit(&value);
    if (source == nullptr || FAILED(VariantCopyInd(&value, source))) {
        fail(DISP_E_TYPEMISMATCH, position, "a value");
    }
    // The copy owns its string or object reference, so each caller has to clear it.
    return value;
}

// Throws on every path, so callers need no return after it. The text counts arguments from 1,
// while the index follows rgvarg: the first of three is "argument 1" with index 2. Codes other
// than overflow and a missing argument are reported as a type mismatch.
void LateBoundArguments::fail(HRESULT conversion, std::size_t position, const char* wanted) const
{
    const std::string where = "argument " + std::to_string(position + 1) + " of " + method_;
    const UINT index = static_cast<UINT>(count() - 1 - position);
    if (conversion == DISP_E_OVERFLOW) {
        throw ArgumentError{runtimeError(Overflow), "Overflow: " + where + " does not fit " + wanted, index};
    }
    if (conversion == DISP_E_PARAMNOTFOUND) {
        throw ArgumentError{runtimeError(ArgumentNotOptional), "Argument not optional: " + where, index};
    }
    throw ArgumentError{runtimeError(TypeMismatch), "Type mismatch: " + where + " is not " + wanted, index};
}

// Converts by Automation's rules under the caller's locale, so the text "12" gives 12, while a
// Double of 3000000000 exceeds 32 bits and raises Overflow.
std::int32_t LateBoundArguments::toLong(std::size_t position) const
{
    VARIANT value = valueOf(position);
    if (leftOut(value)) {
        fail(DISP_E_PARAMNOTFOUND, position, "a number");
    }
    VARIANT number;
    VariantInit(&number);
    const HRESULT hr = VariantChangeTypeEx(&number, &value, lcid_, 0, VT_I4);
    // Cleared before the result is checked, because fail throws and the copy would leak.
    VariantClear(&value);
    if (FAILED(hr)) {
        fail(hr, position, "a number");
    }
    return V_I4(&number);
}

// The returned string belongs to the caller, who frees it with SysFreeString.
BSTR LateBoundArguments::toText(std::size_t position) const
{
    VARIANT value = valueOf(position);
    if (leftOut(value)) {
        fail(DISP_E_PARAMNOTFOUND, position, "text");
    }
    VARIANT text;
    VariantInit(&text);
    const HRESULT hr = VariantChangeTypeEx(&text, &value, lcid_, 0, VT_BSTR);
    VariantClear(&value);
    if (FAILED(hr)) {
        fail(hr, position, "text");
    }
    return V_BSTR(&text);
}

// Unlike toLong and toText, accepts an omitted argument: that, Empty and Null all give a null
// pointer. A non-null result carries a reference the caller must release.
IDispatch* LateBoundArguments::toObject(std::size_t position) const
{
    VARIANT value = valueOf(position);
    IDispatch* object = nullptr;
    HRESULT hr = S_OK;
    switch (V_VT(&value)) {
    case VT_EMPTY:
    case VT_NULL: break;
    case VT_ERROR:
        if (!leftOut(value)) {
            hr = DISP_E_TYPEMISMATCH;
        }
        break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
        // Both types keep their pointer in the same place, so one read serves for either. A null
        // pointer passes as no object.
        if (V_UNKNOWN(&value) != nullptr &&
            FAILED(V_UNKNOWN(&value)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&object)))) {
            hr = DISP_E_TYPEMISMATCH;
        }
        break;
    default: hr = DISP_E_TYPEMISMATCH; break;
    }
    // Drops only the copy's reference; the one QueryInterface added keeps the object alive.
    VariantClear(&value);
    if (FAILED(hr)) {
        fail(hr, position, "an object");
    }
    return object;
}

// Does nothing for an argument passed by value, and a number the target type cannot hold leaves
// the caller's variable unchanged without an error.
void LateBoundArguments::writeBack(std::size_t position, std::int32_t number) const
{
    const VARIANT& argument = raw(position);
    if ((V_VT(&argument) & VT_BYREF) == 0) {
        return;
    }
    VARIANT source;
    V_VT(&source) = VT_I4;
    V_I4(&source) = number;
    if (V_VT(&argument) == (VT_BYREF | VT_VARIANT)) {
        VARIANT* variable = V_VARIANTREF(&argument);
        // A variable that is itself a reference is left alone.
        if (variable == nullptr || (V_VT(variable) & VT_BYREF) != 0) {
            return;
        }
        // A variable with no number or text in it becomes a Long, as an
        // assignment would make it.
        const VARTYPE type = keepsItsType(V_VT(variable)) ? V_VT(variable) : VARTYPE(VT_I4);
        // Converting into a separate variant keeps the old content until success is known: 300
        // does not fit a VT_UI1 variable, which then keeps its value.
        VARIANT converted;
        VariantInit(&converted);
        if (SUCCEEDED(VariantChangeTypeEx(&converted, &source, lcid_, 0, type))) {
            // Frees what the variable held; the plain copy then moves ownership, so the converted
            // value must not be cleared.
            VariantClear(variable);
            *variable = converted;
        }
        return;
    }
    // Removes the by-reference flag: VT_BYREF | VT_I4 (0x4003) becomes VT_I4 (3).
    const VARTYPE type = V_VT(&argument) & VT_TYPEMASK;
    if (!keepsItsType(type) || V_BYREF(&argument) == nullptr) {
        return;
    }
    VARIANT converted;
    VariantInit(&converted);
    if (SUCCEEDED(VariantChangeTypeEx(&converted, &source, lcid_, 0, type))) {
        // storeThrough also clears the converted value, so no cleanup follows.
        storeThrough(argument, converted);
    }
}

}  // namespace quillon::dll
