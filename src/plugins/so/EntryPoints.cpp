// The five functions the plugin file exports; nothing else is visible.
#include "plugins/so/ClassFactory.h"
#include "plugins/so/ComponentModule.h"
#include "plugins/so/Registry.h"

#include "quillon/Quillon.h"
#include "quillon/Version.h"

using namespace quillon::so;

extern "C" {

// Gives the host a class factory for the one class it can ask for, tells it whether the plugin may
// be unloaded, and writes or removes the registry entry. The two registration functions turn every
// C++ exception into QUILLON_E_REGISTRY, because a caller of a C interface has no way to catch
// one.
QUILLON_EXPORT QuillonResult DllGetClassObject(const QuillonGuid* clsid, const QuillonGuid* iid, void** object)
{
    if (object == nullptr) {
        return QUILLON_E_POINTER;
    }
    *object = nullptr;
    if (clsid == nullptr || iid == nullptr) {
        return QUILLON_E_POINTER;
    }
    if (!quillon_guid_equal(clsid, &QUILLON_CLSID_clsOutputDriver)) {
        return QUILLON_E_CLASSNOTAVAILABLE;
    }
    QuillonClassFactory* factory = createClassFactory();
    if (factory == nullptr) {
        return QUILLON_E_OUTOFMEMORY;
    }
    const QuillonResult result = factory->vtbl->QueryInterface(factory, iid, object);
    // Drops the reference this function held itself. After a successful query the host's own
    // reference keeps the factory alive.
    factory->vtbl->Release(factory);
    return result;
}

QUILLON_EXPORT QuillonResult DllCanUnloadNow(void) { return canUnloadNow() ? QUILLON_OK : QUILLON_S_FALSE; }

QUILLON_EXPORT QuillonResult DllRegisterServer(void)
{
    try {
        return registerServer();
    } catch (...) {
        return QUILLON_E_REGISTRY;
    }
}

QUILLON_EXPORT QuillonResult DllUnregisterServer(void)
{
    try {
        return unregisterServer();
    } catch (...) {
        return QUILLON_E_REGISTRY;
    }
}

QUILLON_EXPORT const char* QuillonVersion(void) { return QUILLON_VERSION; }

}  // extern "C"
