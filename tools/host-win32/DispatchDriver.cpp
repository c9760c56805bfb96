// The plugin as quillon-host.exe sees it: created by ProgID, its methods
// found by name and called through IDispatch with variants.
#include "DispatchDriver.h"

#include "backends/win32/Text.h"

#include <oleauto.h>
#include <windows.h>

#include <cstdio>

namespace quillon::host {
namespace {

using win32::narrow;
using win32::widen;

// Holds one in-process automation object and calls it late-bound. create goes from ProgID to class
// to object, then looks up a DISPID for each name in this table. The names must keep the order of
// the Method enum, which indexes both the table and ids_. The public methods pack their arguments
// into variants and hand them to call, which invokes the object and turns failures into text in an
// Outcome. The driver owns one reference, and a null dispatch_ means that it was released or moved
// away.
constexpr const wchar_t* MethodNames[] = {L"Disable",   L"Enable", L"PluginName", L"SetChannel",
                                          L"Configure", L"init",   L"Term"};

// Cuts each character to one byte, which is enough for the ASCII names in the table but is no
// general conversion.
std::string narrowName(const wchar_t* name)
{
    std::string out;
    for (const wchar_t* c = name; *c != L'\0'; ++c) {
        out += static_cast<char>(*c);
    }
    return out;
}

// The registered file of a class, from HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32.
std::string registeredFileName(REFCLSID clsid)
{
    wchar_t guid[40] = {};
    StringFromGUID2(clsid, guid, 40);
    const std::wstring key = std::wstring(L"CLSID\\") + guid + L"\\InprocServer32";
    wchar_t path[MAX_PATH * 2] = {};
    // The size is in bytes, not characters, as RegGetValueW expects.
    DWORD size = sizeof path;
    // The null value name reads the key's default value. RegGetValueW ends the string with a null
    // even if the stored data lacks one, so path can be read as a C string.
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &size) != ERROR_SUCCESS) {
        return {};
    }
    std::wstring file(path);
    const std::size_t slash = file.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? file : file.substr(slash + 1);
    return narrow(name);
}

}  // namespace

// Gives the number and, if the system knows the code, its message: E_FAIL starts as "code
// 0x80004005". The cast to unsigned long matches the %08lX format.
std::string describeResult(HRESULT result)
{
    char number[16];
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(result));
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n != 0 ? narrow(std::wstring_view(buffer, n)) : std::string();
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    // System messages end in a full stop and a line break, which would look wrong inside the
    // parentheses.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return "code " + std::string(number) + (text.empty() ? "" : " (" + text + ")");
}

DispatchDriver::Outcome::Outcome() { VariantInit(&result); }
DispatchDriver::Outcome::~Outcome() { VariantClear(&result); }
DispatchDriver::Outcome::Outcome(Outcome&& other) noexcept : failed(other.failed), error(std::move(other.error))
{
    // The variant is copied bit by bit, then the source is set to empty. Otherwise both
    // destructors would clear the same string or object.
    result = other.result;
    VariantInit(&other.result);
}

DispatchDriver::DispatchDriver(DispatchDriver&& other) noexcept
    : dispatch_(other.dispatch_),
      ids_(other.ids_),
      fileName_(std::move(other.fileName_))
{
    // Without this the source's destructor would release the reference that now belongs here.
    // create depends on it when its local driver moves into the optional.
    other.dispatch_ = nullptr;
}

DispatchDriver::~DispatchDriver() { release(); }

void DispatchDriver::release()
{
    if (dispatch_ != nullptr) {
        dispatch_->Release();
        dispatch_ = nullptr;
    }
}

std::optional<DispatchDriver> DispatchDriver::create(const std::string& progId, std::string& why)
{
    CLSID clsid{};
    const std::wstring name = widen(progId);
    HRESULT hr = CLSIDFromProgID(name.c_str(), &clsid);
    if (FAILED(hr)) {
        why = "no class is registered as " + progId + ": " + describeResult(hr);
        return std::nullopt;
    }
    // From here on an early return destroys this driver, which releases the object if it was
    // already created.
    DispatchDriver driver;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                          reinterpret_cast<void**>(&driver.dispatch_));
    if (FAILED(hr)) {
        why = "creating " + progId + " failed: " + describeResult(hr);
        return std::nullopt;
    }
    for (int m = 0; m < MethodCount; ++m) {
        LPOLESTR method = const_cast<LPOLESTR>(MethodNames[m]);
        // Names are looked up one at a time so that the error can tell which one is absent. A
        // single unknown name makes the whole creation fail.
        hr = driver.dispatch_->GetIDsOfNames(IID_NULL, &method, 1, LOCALE_USER_DEFAULT, &driver.ids_[m]);
        if (FAILED(hr)) {
            why = progId + " has no method " + narrowName(MethodNames[m]) + ": " + describeResult(hr);
            return std::nullopt;
        }
    }
    // An unreadable registry entry leaves the name empty and doesn't fail the creation.
    driver.fileName_ = registeredFileName(clsid);
    return driver;
}

DispatchDriver::Outcome DispatchDriver::call(Method method, VARIANTARG* args, unsigned count)
{
    Outcome outcome;
    if (dispatch_ == nullptr) {
        outcome.failed = true;
        outcome.error = "the plugin was released";
        return outcome;
    }
    DISPPARAMS params{args, nullptr, count, 0};
    EXCEPINFO exception{};
    UINT badArg = 0;
    const HRESULT hr = dispatch_->Invoke(ids_[method], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                         &outcome.result, &exception, &badArg);
    if (hr == DISP_E_EXCEPTION) {
        // A server may put off filling in the exception details until this callback is run, so it
        // has to come before the description is read.
        if (exception.pfnDeferredFillIn != nullptr) {
            exception.pfnDeferredFillIn(&exception);
        }
        outcome.failed = true;
        outcome.error = narrow(exception.bstrDescription);
        if (outcome.error.empty()) {
            // With no description the text comes from scode, or from DISP_E_EXCEPTION itself if
            // scode is zero.
            outcome.error = describeResult(exception.scode != 0 ? exception.scode : hr);
        }
    } else if (FAILED(hr)) {
        outcome.failed = true;
        outcome.error = describeResult(hr);
    }
    // The caller of Invoke owns these strings. SysFreeString ignores null, so the zeroed structure
    // can be passed on every path.
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    return outcome;
}

DispatchDriver::Outcome DispatchDriver::Disable() { return call(MDisable, nullptr, 0); }
DispatchDriver::Outcome DispatchDriver::Enable() { return call(MEnable, nullptr, 0); }
DispatchDriver::Outcome DispatchDriver::PluginName() { return call(MPluginName, nullptr, 0); }
DispatchDriver::Outcome DispatchDriver::Configure() { return call(MConfigure, nullptr, 0); }
DispatchDriver::Outcome DispatchDriver::Term() { return call(MTerm, nullptr, 0); }

DispatchDriver::Outcome DispatchDriver::SetChannel(long& channel, long& value)
{
    // Last argument first.
    VARIANTARG args[2];
    V_VT(&args[0]) = VT_I4 | VT_BYREF;
    V_I4REF(&args[0]) = &value;
    V_VT(&args[1]) = VT_I4 | VT_BYREF;
    V_I4REF(&args[1]) = &channel;
    return call(MSetChannel, args, 2);
}

DispatchDriver::Outcome DispatchDriver::init(const std::string& title, const std::string& file, IDispatch* helper)
{
    BSTR titleText = SysAllocString(widen(title).c_str());
    BSTR fileText = SysAllocString(widen(file).c_str());
    // No reference is added for the plugin: the caller's must last through the call, and a plugin
    // that keeps the helper has to add its own.
    IDispatch* helperRef = helper;
    VARIANTARG args[3];
    V_VT(&args[0]) = VT_DISPATCH | VT_BYREF;
    V_DISPATCHREF(&args[0]) = &helperRef;
    V_VT(&args[1]) = VT_BSTR | VT_BYREF;
    V_BSTRREF(&args[1]) = &fileText;
    V_VT(&args[2]) = VT_BSTR | VT_BYREF;
    V_BSTRREF(&args[2]) = &titleText;
    Outcome outcome = call(Minit, args, 3);
    // Freed through the variables that were passed by reference, so a string the plugin put in
    // place of the first one is the one freed.
    SysFreeString(titleText);
    SysFreeString(fileText);
    return outcome;
}

}  // namespace quillon::host
