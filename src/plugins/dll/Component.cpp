// Component: the DLL's class object, its registration and the lifetime of
// the plugin-wide state across the host's objects.
#include "plugins/dll/Component.h"

#include "QuillonTypeLib.h"
#include "driver/frmMain.h"
#include "driver/modMain.h"
#include "platform/EventDepth.h"
#include "backends/win32/ConfigWindow.h"
#include "backends/win32/EventsUnwound.h"
#include "backends/win32/HiddenWindow.h"
#include "backends/win32/Module.h"
#include "backends/win32/Text.h"
#include "plugins/dll/OutputDriverObject.h"
#include "backends/win32/Win32Platform.h"
#include "quillon/ReferenceCount.h"

#include <olectl.h>
#include <windows.h>

#include <optional>
#include <string>

// Per-user type library registration; oleaut32 exports both, but the cross
// headers do not declare them.
WINOLEAUTAPI RegisterTypeLibForUser(ITypeLib* library, OLECHAR* fullPath, OLECHAR* helpDir);
WINOLEAUTAPI UnRegisterTypeLibForUser(REFGUID libraryId, WORD major, WORD minor, LCID lcid, SYSKIND syskind);

namespace quillon::dll {

using win32::ConfigWindow;
using win32::HiddenWindow;
using win32::modulePath;
using win32::setUnwoundHandler;
using win32::widen;
using win32::Win32Platform;
namespace {

LONG objects = 0;
ReferenceCount<LONG, CountThreads::Any> locks{0};  // server locks and references to the class factory
std::optional<Win32Platform> backend;
std::optional<PlatformScope> backendScope;
bool releasing = false;

// Puts the plugin-wide state back as after loading, once no object or lock
// holds it and no event of the backend is on the stack: an event's handler
// (the receive handler that called the host's helper) goes on using it after
// the host let go of the last object.
void releaseIfIdle()
{
    if (objects != 0 || locks.count() != 0 || eventDepth() != 0 || !backend || releasing) {
        return;
    }
    releasing = true;
    resetModMain();
    backendScope.reset();
    backend.reset();
    HiddenWindow::unregisterClass();
    ConfigWindow::unregisterClass();
    setUnwoundHandler(nullptr);
    releasing = false;
}

// The last event has unwound: objects the host released during it go now,
// then the state if nothing holds it any more.
void eventsUnwound()
{
    OutputDriverObject::deleteReleased();
    releaseIfIdle();
}

std::wstring guidText(REFGUID guid)
{
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

std::wstring classesKey(const std::wstring& below) { return L"Software\\Classes\\" + below; }
std::wstring clsidKey() { return classesKey(L"CLSID\\" + guidText(CLSID_clsOutputDriver)); }
std::wstring progIdKey() { return classesKey(ProgId); }

// A 32-bit and a 64-bit DLL register side by side: the class's key lives in
// each bitness's own view of the registry, the ProgID and the type library's
// key are shared (the library with one entry per bitness).
#ifdef _WIN64
constexpr SYSKIND OwnSysKind = SYS_WIN64;
constexpr REGSAM OtherView = KEY_WOW64_32KEY;
#else
constexpr SYSKIND OwnSysKind = SYS_WIN32;
constexpr REGSAM OtherView = KEY_WOW64_64KEY;
#endif

// Whether the DLL of the other bitness still has the class registered.
bool registeredInOtherView()
{
    HKEY handle = nullptr;
    const std::wstring key = clsidKey() + L"\\InprocServer32";
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ | OtherView, &handle) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(handle);
    return true;
}

// Sets one string value, creating its key below HKEY_CURRENT_USER.
LSTATUS setText(const std::wstring& key, const wchar_t* name, const std::wstring& value)
{
    HKEY handle = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                     nullptr, &handle, nullptr);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    status = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
    return status;
}

class ClassFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // One factory for the life of the DLL; references to it keep the DLL loaded.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(locks.add()); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = locks.release();
        releaseIfIdle();
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        return OutputDriverObject::create(iid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock) {
            locks.add();
        } else {
            locks.release();
            releaseIfIdle();
        }
        return S_OK;
    }
};

ClassFactory factory;

}  // namespace

HRESULT loadTypeLibrary(ITypeLib** library)
{
    const std::wstring path = modulePath().wstring();
    return LoadTypeLibEx(path.c_str(), REGKIND_NONE, library);
}

void objectCreated()
{
    InterlockedIncrement(&objects);
    // The state may still be there: the last object went during an event
    // that has not unwound yet.
    if (!backend) {
        backend.emplace(widen(frmMain::Caption));
        backendScope.emplace(*backend);
        setUnwoundHandler(&eventsUnwound);
    }
}

void objectDestroyed()
{
    InterlockedDecrement(&objects);
    releaseIfIdle();
}

}  // namespace quillon::dll

using namespace quillon::dll;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object)
{
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (clsid != CLSID_clsOutputDriver) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return factory.QueryInterface(iid, object);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    releaseIfIdle();
    return objects == 0 && locks.count() == 0 && !backend ? S_OK : S_FALSE;
}

// Everything is written below HKEY_CURRENT_USER, so no administrator rights
// are needed; DllUnregisterServer removes the same keys again, and leaves
// the shared ProgID to the other bitness's DLL while that one is registered.
extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    const LSTATUS classStatus = RegDeleteTreeW(HKEY_CURRENT_USER, clsidKey().c_str());
    const LSTATUS progIdStatus =
        registeredInOtherView() ? ERROR_SUCCESS : RegDeleteTreeW(HKEY_CURRENT_USER, progIdKey().c_str());
    const HRESULT libraryResult = UnRegisterTypeLibForUser(LIBID_Quillon, 1, 0, LOCALE_NEUTRAL, OwnSysKind);
    const auto gone = [](LSTATUS status) { return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND; };
    if (!gone(classStatus) || !gone(progIdStatus)) {
        return SELFREG_E_CLASS;
    }
    // A library that was not registered is as good as unregistered.
    if (FAILED(libraryResult) && libraryResult != TYPE_E_REGISTRYACCESS && libraryResult != TYPE_E_LIBNOTREGISTERED) {
        return SELFREG_E_TYPELIB;
    }
    return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer()
{
    const std::wstring path = modulePath().wstring();
    const std::wstring clsid = guidText(CLSID_clsOutputDriver);
    const std::wstring name = ProgId;
    const LSTATUS failures[] = {
        setText(clsidKey(), nullptr, name),
        setText(clsidKey() + L"\\InprocServer32", nullptr, path),
        setText(clsidKey() + L"\\InprocServer32", L"ThreadingModel", L"Apartment"),
        setText(clsidKey() + L"\\ProgID", nullptr, name),
        setText(clsidKey() + L"\\TypeLib", nullptr, guidText(LIBID_Quillon)),
        setText(clsidKey() + L"\\VERSION", nullptr, L"1.0"),
        setText(progIdKey(), nullptr, name),
        setText(progIdKey() + L"\\CLSID", nullptr, clsid),
    };
    for (const LSTATUS status : failures) {
        if (status != ERROR_SUCCESS) {
            DllUnregisterServer();
            return SELFREG_E_CLASS;
        }
    }

    ITypeLib* library = nullptr;
    HRESULT hr = loadTypeLibrary(&library);
    if (SUCCEEDED(hr)) {
        std::wstring file = path;
        hr = RegisterTypeLibForUser(library, file.data(), nullptr);
        library->Release();
    }
    if (FAILED(hr)) {
        DllUnregisterServer();
        return SELFREG_E_TYPELIB;
    }
    return S_OK;
}
