// quillon-latebound-test.exe: the late-bound argument conversion of
// Quillon.dll (LateBoundArguments) against the system's own variant
// conversion, run under Wine by the Wine suite. Each case is a call with two
// arguments, the one under test at a given position; a case prints one line
// when it fails, and the last line is "latebound: N cases, F failed".
// Exit code 0 when every case passed.
#include "plugins/dll/LateBound.h"

#include <oleauto.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using quillon::dll::ArgumentError;
using quillon::dll::LateBoundArguments;

// The locale handed to every LateBoundArguments built here, fixed so that the cases do not follow
// the regional settings of the machine.
constexpr LCID English = MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT);
// This and the two codes below are Basic error numbers wrapped as HRESULTs: 6 becomes 0x800A0006,
// 13 becomes 0x800A000D and 449 becomes 0x800A01C1.
constexpr HRESULT Overflow = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, 6);
constexpr HRESULT TypeMismatch = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, 13);
constexpr HRESULT ArgumentNotOptional = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, 449);

int failures = 0;
int cases = 0;

void fail(const std::string& name, const std::string& what)
{
    ++failures;
    std::cout << "FAIL " << name << ": " << what << "\n";
}

// Keeps the low byte of each UTF-16 unit, which is right only for ASCII text. A null BSTR gives an
// empty string, and the caller still owns the BSTR.
std::string narrow(BSTR text)
{
    std::string out;
    for (UINT i = 0; text != nullptr && i < SysStringLen(text); ++i) {
        out += static_cast<char>(text[i]);
    }
    return out;
}

// Widens one char at a time, so it suits ASCII only. The caller owns the result and frees it,
// directly or by clearing the variant that holds it.
BSTR wide(const std::string& text)
{
    const std::wstring w(text.begin(), text.end());
    return SysAllocString(w.c_str());
}

VARIANT number(std::int32_t value)
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}

VARIANT real(double value)
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_R8;
    V_R8(&v) = value;
    return v;
}

// The returned variant owns its BSTR, so it must be cleared exactly once: withCall does so for an
// argument passed by value, and the test itself for a variable it keeps.
VARIANT text(const std::string& value)
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = wide(value);
    return v;
}

// VARIANT_TRUE is -1, not 1, which is why the "True" case expects "-1" as a Long.
VARIANT truth(bool value)
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BOOL;
    V_BOOL(&v) = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// Sets the tag alone, so it fits types that carry no value, such as VT_EMPTY and VT_NULL.
VARIANT ofType(VARTYPE type)
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = type;
    return v;
}

// An argument the caller left out, as the system passes it.
VARIANT leftOut()
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

// A variant passed by reference (as VBScript passes its variables).
VARIANT byRef(VARIANT& variable)
{
    // The result only borrows `variable`, which must outlive it. VariantClear frees nothing behind
    // a VT_BYREF, so withCall can clear its slot and leave the caller's variable as it is.
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&v) = &variable;
    return v;
}

VARIANT byRefShort(SHORT& variable)
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BYREF | VT_I2;
    V_I2REF(&v) = &variable;
    return v;
}

VARIANT byRefByte(BYTE& variable)
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BYREF | VT_UI1;
    V_UI1REF(&v) = &variable;
    return v;
}

// Refers to the BSTR variable rather than to its characters, so a write-back can put a different
// string in its place.
VARIANT byRefText(BSTR& variable)
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BYREF | VT_BSTR;
    V_BSTRREF(&v) = &variable;
    return v;
}

// A call of "SetChannel" with two arguments: `argument` at `position` (0 is
// the first declared), a number at the other. DISPPARAMS lists them last to
// first. Runs `use` on the arguments; the caller's variant is cleared after.
void withCall(std::size_t position, VARIANT argument, const std::function<void(const LateBoundArguments&)>& use)
{
    // Position p lands in slot 1 - p: the first declared argument is slots[1], the second
    // slots[0]. The other slot keeps the number 0.
    VARIANT slots[2] = {number(0), number(0)};
    slots[1 - position] = argument;
    DISPPARAMS params{slots, nullptr, 2, 0};
    use(LateBoundArguments(params, English, "SetChannel"));
    // The slots own what was passed by value, such as the BSTR from text(), so `use` must not keep
    // anything that points into them.
    VariantClear(&slots[0]);
    VariantClear(&slots[1]);
}

// What a conversion gives: its value or its error.
struct Outcome {
    // At most one of the two is set. With neither, describe says "nothing".
    std::optional<std::string> value;
    std::optional<ArgumentError> error;
};

std::string describe(const Outcome& outcome)
{
    if (outcome.value) {
        return "value " + *outcome.value;
    }
    if (outcome.error) {
        // Room for the eight hex digits of an HRESULT and the terminating null.
        char code[16];
        std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(outcome.error->code));
        return std::string("error ") + code + " at index " + std::to_string(outcome.error->index) + ": " +
               outcome.error->text;
    }
    return "nothing";
}

// Counts the case before comparing, so failed cases are part of the total. An error matches only
// when its code, its text and its index are all equal.
void expect(const std::string& name, const Outcome& got, const Outcome& wanted)
{
    ++cases;
    // The has_value comparison has to come first: once got.error is known to be set, it guarantees
    // that wanted.error may be dereferenced too.
    const bool same = got.value == wanted.value && got.error.has_value() == wanted.error.has_value() &&
                      (!got.error || (got.error->code == wanted.error->code && got.error->text == wanted.error->text &&
                                      got.error->index == wanted.error->index));
    if (!same) {
        fail(name, "got " + describe(got) + ", wanted " + describe(wanted));
    }
}

Outcome value(const std::string& v) { return {v, std::nullopt}; }
Outcome error(HRESULT code, const std::string& text, UINT index)
{
    return {std::nullopt, ArgumentError{code, text, index}};
}

enum class As { Long, Text, Object };

// Runs the conversion chosen by `as` and turns an ArgumentError into an Outcome, so that expected
// errors are compared like values. Other exceptions pass through.
Outcome convert(As as, const LateBoundArguments& arguments, std::size_t position)
{
    try {
        switch (as) {
        case As::Long: return value(std::to_string(arguments.toLong(position)));
        case As::Text: {
            BSTR got = arguments.toText(position);
            // Copied out before the free, since the BSTR that toText returns is released here.
            const std::string out = narrow(got);
            SysFreeString(got);
            return value(out);
        }
        case As::Object: {
            IDispatch* got = arguments.toObject(position);
            if (got != nullptr) {
                // toObject's result carries a reference that is given back here; only whether
                // there was an object matters to the case.
                got->Release();
                return value("an object");
            }
            return value("Nothing");
        }
        }
    } catch (const ArgumentError& e) {
        return {std::nullopt, e};
    }
    return {};
}

void conversions()
{
    // These variables stand for the caller's own and must outlive the table, whose lambdas capture
    // them by reference. Only heldText owns memory, so it is the only one cleared at the end.
    VARIANT heldText = text("300");
    VARIANT heldBig = real(-3e9);
    VARIANT heldMissing = leftOut();
    SHORT shortVariable = -7;
    struct Case {
        const char* name;
        As as;
        std::size_t position;
        // A function rather than a ready VARIANT: each argument is made when its case runs and is
        // cleared once by withCall. A VARIANT copies as a plain struct, so stored ones would share
        // their BSTR with the copy.
        std::function<VARIANT()> argument;
        Outcome wanted;
    };
    // The wanted texts count arguments from 1 in declared order, while the index is the place in
    // DISPPARAMS, which runs backwards: argument 1 has index 1 and argument 2 has index 0. The
    // overflow cases use 3e9, -3e9 and 99999999999, all outside -2147483648 to 2147483647.
    const std::vector<Case> table = {
        {"a Long", As::Long, 0, [] { return number(123); }, value("123")},
        {"numeric text", As::Long, 1, [] { return text("42"); }, value("42")},
        {"a half rounds to the even 2", As::Long, 0, [] { return real(2.5); }, value("2")},
        {"a half rounds to the even 4", As::Long, 0, [] { return real(3.5); }, value("4")},
        {"True", As::Long, 0, [] { return truth(true); }, value("-1")},
        {"an Integer by reference", As::Long, 0, [&] { return byRefShort(shortVariable); }, value("-7")},
        {"text in a variant by reference", As::Long, 1, [&] { return byRef(heldText); }, value("300")},
        {"a Double past a Long", As::Long, 0, [] { return real(3e9); },
         error(Overflow, "Overflow: argument 1 of SetChannel does not fit a number", 1)},
        {"numeric text past a Long", As::Long, 1, [] { return text("99999999999"); },
         error(Overflow, "Overflow: argument 2 of SetChannel does not fit a number", 0)},
        {"a Double past a Long by reference", As::Long, 0, [&] { return byRef(heldBig); },
         error(Overflow, "Overflow: argument 1 of SetChannel does not fit a number", 1)},
        {"a left-out number", As::Long, 1, [] { return leftOut(); },
         error(ArgumentNotOptional, "Argument not optional: argument 2 of SetChannel", 0)},
        {"a left-out number by reference", As::Long, 0, [&] { return byRef(heldMissing); },
         error(ArgumentNotOptional, "Argument not optional: argument 1 of SetChannel", 1)},
        {"text that is no number", As::Long, 0, [] { return text("five"); },
         error(TypeMismatch, "Type mismatch: argument 1 of SetChannel is not a number", 1)},
        {"a number as text", As::Text, 0, [] { return number(255); }, value("255")},
        {"left-out text", As::Text, 1, [] { return leftOut(); },
         error(ArgumentNotOptional, "Argument not optional: argument 2 of SetChannel", 0)},
        {"Empty is Nothing", As::Object, 0, [] { return ofType(VT_EMPTY); }, value("Nothing")},
        {"Null is Nothing", As::Object, 0, [] { return ofType(VT_NULL); }, value("Nothing")},
        {"a left-out object is Nothing", As::Object, 1, [] { return leftOut(); }, value("Nothing")},
        {"a number is no object", As::Object, 0, [] { return number(1); },
         error(TypeMismatch, "Type mismatch: argument 1 of SetChannel is not an object", 1)},
    };
    for (const Case& c : table) {
        Outcome got;
        withCall(c.position, c.argument(),
                 [&](const LateBoundArguments& arguments) { got = convert(c.as, arguments, c.position); });
        expect(c.name, got, c.wanted);
    }
    VariantClear(&heldText);
}

// Write-back into the caller's variable, converted to its own type.
void writeBacks()
{
    {
        SHORT variable = 5;
        withCall(0, byRefShort(variable), [](const LateBoundArguments& a) { a.writeBack(0, 200); });
        expect("an Integer by reference", value(std::to_string(variable)), value("200"));
    }
    {
        // 300 is above the 255 a Byte can hold. The case wants the old 5 back, neither a truncated
        // 44 nor an exception.
        BYTE variable = 5;
        withCall(1, byRefByte(variable), [](const LateBoundArguments& a) { a.writeBack(1, 300); });
        expect("a Byte that cannot hold it keeps its value", value(std::to_string(variable)), value("5"));
    }
    {
        // The write-back is expected to replace the string, so the variable is read and freed
        // through its current value, not through a saved pointer to "x".
        BSTR variable = wide("x");
        withCall(0, byRefText(variable), [](const LateBoundArguments& a) { a.writeBack(0, 7); });
        expect("a String by reference", value(narrow(variable)), value("7"));
        SysFreeString(variable);
    }
    {
        VARIANT variable = text("1");
        withCall(0, byRef(variable), [](const LateBoundArguments& a) { a.writeBack(0, 42); });
        // The tag is checked before the BSTR is read; if the type had changed, "?" would make the
        // case fail instead of reading the wrong union member.
        expect("a variant holding text stays text", value(V_VT(&variable) == VT_BSTR ? narrow(V_BSTR(&variable)) : "?"),
               value("42"));
        VariantClear(&variable);
    }
    {
        VARIANT variable = ofType(VT_EMPTY);
        withCall(1, byRef(variable), [](const LateBoundArguments& a) { a.writeBack(1, 42); });
        expect("an Empty variant becomes a Long",
               value(V_VT(&variable) == VT_I4 ? std::to_string(V_I4(&variable))
                                              : "type " + std::to_string(V_VT(&variable))),
               value("42"));
    }
    {
        // With a single argument the reversed order does not show: position 0 is also index 0. The
        // variant is a plain VT_I4 without VT_BYREF, so there is no caller's variable to write to
        // and 9 must remain.
        VARIANT passed = number(9);
        DISPPARAMS params{&passed, nullptr, 1, 0};
        LateBoundArguments(params, English, "SetChannel").writeBack(0, 42);
        expect("a value passed by value is left alone", value(std::to_string(V_I4(&passed))), value("9"));
    }
}

}  // namespace

int main()
{
    conversions();
    writeBacks();
    std::cout << "latebound: " << cases << " cases, " << failures << " failed" << std::endl;
    return failures == 0 ? 0 : 1;
}
