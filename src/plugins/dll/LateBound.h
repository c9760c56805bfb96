// The arguments of a late-bound call, converted the way the hosting runtime
// of automation components converts them: whatever the caller passes (a value,
// a typed reference, or a variant by reference, as variant-only clients such
// as VBScript do) becomes the type the method declares. Numbers come from
// numeric text, doubles round to the nearest integer (a half to the even
// one), booleans are -1 and 0, and an empty or missing object is Nothing.
// What cannot be converted fails with the runtime's error number and a text
// that names the argument's position.
#pragma once

#include <oaidl.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon::dll {

// An argument that cannot be converted: the runtime's error code, its text
// and the argument's index in the caller's DISPPARAMS (which lists them last
// to first).
struct ArgumentError {
    HRESULT code;
    std::string text;
    UINT index;
};

class LateBoundArguments {
public:
    // `method` names the call in error texts.
    LateBoundArguments(const DISPPARAMS& params, LCID lcid, const char* method);

    std::size_t count() const { return params_.cArgs; }

    // Argument `position` (0 is the first the method declares) as the type
    // asked for. Each throws ArgumentError.
    std::int32_t toLong(std::size_t position) const;
    BSTR toText(std::size_t position) const;  // the caller frees it
    // Nothing (an empty, null or left-out argument) is nullptr; otherwise an
    // added reference the caller releases.
    IDispatch* toObject(std::size_t position) const;

    // Puts `value` back into the caller's variable when it was passed by
    // reference, converted to that variable's own type. A variable that
    // cannot hold the value keeps what it had.
    void writeBack(std::size_t position, std::int32_t value) const;

private:
    VARIANT& raw(std::size_t position) const;
    // The value behind a reference, as a copy the caller clears.
    VARIANT valueOf(std::size_t position) const;
    [[noreturn]] void fail(HRESULT conversion, std::size_t position, const char* wanted) const;

    const DISPPARAMS& params_;
    LCID lcid_;
    const char* method_;
};

}  // namespace quillon::dll
