// quillon-probe.exe: looks at the registered component from the inside, the
// way the Wine tests cannot from Linux. It creates the class by ProgID and
// prints one line per fact, for the tests to compare:
//
//   quillon-probe typeinfo     the vtable methods of _clsOutputDriver as the
//                              type library describes them, in order
//   quillon-probe errors       a failing call early-bound and late-bound:
//                              the HRESULT and the error text
//   quillon-probe early APP    init, Enable, SetChannel, Disable and Term
//                              called through the vtable, with a helper
//
// Exit code 0 when every step could be run, 1 otherwise.
#include "HelperObject.h"
#include "MessageBoxes.h"
#include "QuillonTypeLib.h"

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Converts UTF-16 to UTF-8 in two calls: the first only measures, the second fills. With length -1
// the API counts the closing NUL too, so L"é" measures 3 bytes and the last one is dropped. With
// an explicit length nothing is dropped, and a length of 0 makes the API return 0, which gives an
// empty string.
std::string narrow(const wchar_t* text, int length = -1)
{
    if (text == nullptr) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    if (length < 0 && !out.empty()) {
        out.pop_back();
    }
    return out;
}

// Takes the length from the BSTR itself, so text after an embedded NUL is kept. A null BSTR counts
// as an empty string, as COM defines it.
std::string narrow(BSTR text) { return text == nullptr ? std::string() : narrow(text, SysStringLen(text)); }

std::string hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

void say(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // A piped stdout is buffered in blocks. Flushing each line lets the reader see it at once, and
    // keeps it if a later call into the plugin ends the process.
    std::fflush(stdout);
}

// Follows pointers recursively, so a VT_PTR to VT_BSTR becomes "BSTR*". A type without a case here
// still prints distinctly by its number, such as "vt29" for VT_USERDEFINED.
std::string typeName(const TYPEDESC& desc)
{
    switch (desc.vt) {
    case VT_PTR: return typeName(*desc.lptdesc) + "*";
    case VT_BOOL: return "VARIANT_BOOL";
    case VT_BSTR: return "BSTR";
    case VT_I4: return "long";
    case VT_DISPATCH: return "IDispatch";
    case VT_VARIANT: return "VARIANT";
    case VT_HRESULT: return "HRESULT";
    default: return "vt" + std::to_string(desc.vt);
    }
}

// Joins the flags in a fixed order, whatever other bits are set: FOUT with FRETVAL gives
// "out,retval". Each part brings its own comma, so the last one is cut, unless no flag matched and
// the text is empty.
std::string flagsOf(USHORT flags)
{
    std::string text;
    if (flags & PARAMFLAG_FIN) {
        text += "in,";
    }
    if (flags & PARAMFLAG_FOUT) {
        text += "out,";
    }
    if (flags & PARAMFLAG_FRETVAL) {
        text += "retval,";
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

// Needs COM initialised on this thread. A failure is printed here, so callers just return 1 on
// null; otherwise they own one reference and must release it.
_clsOutputDriver* createDriver()
{
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(L"Quillon.clsOutputDriver", &clsid);
    if (FAILED(hr)) {
        say("error CLSIDFromProgID " + hex(hr));
        return nullptr;
    }
    _clsOutputDriver* driver = nullptr;
    // In-process only, so the DLL must have the bitness of this program. Asking for the dual
    // interface directly makes the later calls go through its vtable.
    hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__clsOutputDriver, reinterpret_cast<void**>(&driver));
    if (FAILED(hr)) {
        say("error CoCreateInstance " + hex(hr));
        return nullptr;
    }
    return driver;
}

int typeinfo()
{
    _clsOutputDriver* driver = createDriver();
    if (driver == nullptr) {
        return 1;
    }
    ITypeInfo* info = nullptr;
    HRESULT hr = driver->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info);
    if (FAILED(hr)) {
        say("error GetTypeInfo " + hex(hr));
        driver->Release();
        return 1;
    }
    TYPEATTR* attr = nullptr;
    info->GetTypeAttr(&attr);
    // cbSizeVft is in bytes and a slot takes 8 in a 64-bit process, so the division gives the
    // number of slots.
    say(std::string("kind ") + (attr->typekind == TKIND_INTERFACE ? "interface" : "other") +
        ((attr->wTypeFlags & TYPEFLAG_FDUAL) ? " dual" : "") + " vtable " + std::to_string(attr->cbSizeVft / 8));
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* func = nullptr;
        info->GetFuncDesc(i, &func);
        // Room for the method's name and up to seven parameter names. GetNames puts the method
        // first, so parameter p has its name at p + 1.
        BSTR names[8] = {};
        UINT count = 0;
        info->GetNames(func->memid, names, 8, &count);
        // A byte offset becomes a slot number: 56 / 8 is 7, the first slot after the seven methods
        // of IUnknown and IDispatch.
        std::string line = "method " + std::to_string(func->oVft / 8) + " " + narrow(names[0]) + "(";
        for (SHORT p = 0; p < func->cParams; ++p) {
            const ELEMDESC& param = func->lprgelemdescParam[p];
            if (p > 0) {
                line += ", ";
            }
            line += '[';
            line += flagsOf(param.paramdesc.wParamFlags);
            line += "] ";
            line += typeName(param.tdesc);
            // A type library may leave a parameter unnamed, so count can be smaller than cParams +
            // 1. The check also keeps the index inside the array.
            if (static_cast<UINT>(p + 1) < count) {
                line += ' ';
                line += narrow(names[p + 1]);
            }
        }
        line += ") -> " + typeName(func->elemdescFunc.tdesc);
        say(line);
        for (UINT n = 0; n < count; ++n) {
            SysFreeString(names[n]);
        }
        // The descriptions belong to the type info and go back to it before it is released; the
        // names above are the caller's own to free.
        info->ReleaseFuncDesc(func);
    }
    info->ReleaseTypeAttr(attr);
    info->Release();
    driver->Release();
    return 0;
}

// GetErrorInfo hands over the thread's error object and clears it, so this must run straight after
// the failing call, and a second call does not repeat the old text.
std::string errorText()
{
    IErrorInfo* error = nullptr;
    if (GetErrorInfo(0, &error) != S_OK || error == nullptr) {
        return "(no error information)";
    }
    BSTR description = nullptr;
    error->GetDescription(&description);
    std::string text = narrow(description);
    SysFreeString(description);
    error->Release();
    return text;
}

int errors()
{
    _clsOutputDriver* driver = createDriver();
    if (driver == nullptr) {
        return 1;
    }
    ISupportErrorInfo* support = nullptr;
    if (SUCCEEDED(driver->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)))) {
        // The answer "no" is S_FALSE, which SUCCEEDED would accept, hence the comparison with
        // S_OK.
        say(std::string("supports error info ") +
            (support->InterfaceSupportsErrorInfo(IID__clsOutputDriver) == S_OK ? "yes" : "no"));
        support->Release();
    }

    // The object is fresh here: neither init nor Enable has run. SetChannel takes pointers, so
    // printing value afterwards shows whether the call changed the 300.
    LONG channel = 5;
    LONG value = 300;
    VARIANT_BOOL result = VARIANT_TRUE;
    HRESULT hr = driver->SetChannel(&channel, &value, &result);
    say("early SetChannel " + hex(hr) + " value " + std::to_string(value) + " text " + errorText());
    hr = driver->Disable(&result);
    say("early Disable " + hex(hr) + " text " + errorText());

    // Late-bound, as a script host calls: by name, arguments as variants.
    LPOLESTR name = const_cast<LPOLESTR>(L"setchannel");
    DISPID id = 0;
    hr = driver->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
    // DISPPARAMS holds arguments in reverse order, so the last parameter comes first.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    V_VT(&args[0]) = VT_I4;  // Value, by value: the type library makes it a reference
    V_I4(&args[0]) = -7;
    V_VT(&args[1]) = VT_I4;  // Channel
    V_I4(&args[1]) = 5;
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT ret;
    VariantInit(&ret);
    EXCEPINFO exception{};
    UINT badArg = 0;
    hr = driver->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &ret, &exception, &badArg);
    // A server may leave the exception's texts to be filled in later; they can be read only after
    // this callback has run.
    if (exception.pfnDeferredFillIn != nullptr) {
        exception.pfnDeferredFillIn(&exception);
    }
    say("late SetChannel " + hex(hr) + " scode " + hex(exception.scode) + " source " + narrow(exception.bstrSource) +
        " text " + narrow(exception.bstrDescription));
    // The caller owns the exception's strings. SysFreeString accepts null, so fields left unfilled
    // need no check.
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    VariantClear(&ret);

    LPOLESTR unknown = const_cast<LPOLESTR>(L"Flush");
    hr = driver->GetIDsOfNames(IID_NULL, &unknown, 1, LOCALE_USER_DEFAULT, &id);
    say("late Flush " + hex(hr));
    driver->Release();
    return 0;
}

// Runs the message loop until done() holds or the time is up, without telling which. The unsigned
// subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
template <class Done>
void pump(DWORD milliseconds, Done done)
{
    const DWORD start = GetTickCount();
    while (!done() && GetTickCount() - start < milliseconds) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Wakes on new input, or after 10 ms at the latest, so done() and the time limit are
        // checked even when no message comes.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

std::string yesNo(VARIANT_BOOL value) { return value ? "True" : "False"; }

// Set in main before a command runs; the helper's callback in early compares its own thread with
// it.
DWORD hostThread = 0;

int early(const std::string& application)
{
    _clsOutputDriver* driver = createDriver();
    if (driver == nullptr) {
        return 1;
    }
    auto* helper = new quillon::host::HelperObject([](long channel, long value) {
        // The plugin may call its host on the host's thread only.
        say("dmxin " + std::to_string(channel) + " " + std::to_string(value) +
            (GetCurrentThreadId() == hostThread ? " on the host's thread" : " on another thread"));
    });
    const std::wstring wideApp(application.begin(), application.end());
    // The hidden window that owns the serial control, once init has run.
    const auto transmitter = [] {
        // Message-only windows are found only below HWND_MESSAGE. The search goes by title, with
        // the class left open.
        return FindWindowExW(HWND_MESSAGE, nullptr, nullptr, L"Transmitter") != nullptr ? "there" : "absent";
    };
    BSTR title = SysAllocString(wideApp.c_str());
    BSTR file = SysAllocString(L"Quillon.dll");
    IDispatch* helperRef = helper;
    VARIANT_BOOL result = VARIANT_FALSE;
    HRESULT hr = driver->init(&title, &file, &helperRef, &result);
    say("init " + hex(hr) + " " + yesNo(result) + (FAILED(hr) ? " text " + errorText() : ""));
    say(std::string("window Transmitter ") + transmitter());
    hr = driver->Enable(&result);
    say("Enable " + hex(hr) + " " + yesNo(result));
    BSTR name = nullptr;
    hr = driver->PluginName(&name);
    say("PluginName " + hex(hr) + " " + narrow(name));
    SysFreeString(name);
    // The pair 5, 200 comes twice to show what a repeated value returns. Each round copies into
    // fresh variables because SetChannel may write through its pointers, and the printed value
    // shows what became of 999.
    for (const auto& [c, v] : {std::pair{5L, 200L}, std::pair{5L, 200L}, std::pair{300L, 999L}}) {
        LONG channel = c;
        LONG value = v;
        hr = driver->SetChannel(&channel, &value, &result);
        say("SetChannel " + hex(hr) + " " + yesNo(result) + " value " + std::to_string(value));
    }
    // The interface loops the values back as DMX-In; wait for both.
    pump(10000, [&] { return helper->seen(5) && helper->seen(300); });
    hr = driver->Disable(&result);
    say("Disable " + hex(hr) + " " + yesNo(result));
    hr = driver->Term(&result);
    say("Term " + hex(hr) + " " + yesNo(result));
    // Printed after Term but before the driver is released, so it shows whether the plugin still
    // holds the helper at that point.
    say("helper references " + std::to_string(helper->references()));
    SysFreeString(title);
    SysFreeString(file);
    driver->Release();
    say(std::string("released, window Transmitter ") + transmitter());
    // The probe's own reference goes last, so the helper outlives the driver's release.
    helper->Release();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    hostThread = GetCurrentThreadId();
    quillon::host::answerMessageBoxes();
    // A single-threaded apartment matches the class's "Apartment" threading model, so the object
    // lives on this thread and is called without a proxy. Such a thread has to pump messages, as
    // early does.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        say("error CoInitializeEx");
        return 1;
    }
    // Stays 2 when no command matched or early came without APP; the commands themselves return 0
    // or 1.
    int rc = 2;
    if (command == "typeinfo") {
        rc = typeinfo();
    } else if (command == "errors") {
        rc = errors();
    } else if (command == "early" && argc > 2) {
        rc = early(argv[2]);
    } else {
        say("usage: quillon-probe typeinfo | errors | early APP");
    }
    CoUninitialize();
    return rc;
}
