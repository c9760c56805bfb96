// ClassFactory: creating clsOutputDriver objects for the host.
#include "plugins/so/ClassFactory.h"

#include "plugins/so/ComponentModule.h"
#include "plugins/so/OutputDriverObject.h"

#include "quillon/ReferenceCount.h"

#include <new>

namespace quillon::so {
namespace {

// Implements a COM-style class factory as a struct with a hand-filled vtable. Callers hold a
// pointer to iface, and objectOf turns it back into the whole object, so iface must stay the first
// member. createInstance makes sure the shared runtime exists before it creates a driver. The
// constructor and destructor count the factory as a live object, which keeps an idle check from
// releasing that runtime.
struct ClassFactoryObject {
    QuillonClassFactory iface;
    ReferenceCount<std::uint32_t> refs;

    ClassFactoryObject();
    ~ClassFactoryObject() { objectDestroyed(); }
};

ClassFactoryObject* objectOf(QuillonClassFactory* self) { return reinterpret_cast<ClassFactoryObject*>(self); }

std::uint32_t addRef(QuillonClassFactory* self) { return objectOf(self)->refs.add(); }

std::uint32_t release(QuillonClassFactory* self)
{
    ClassFactoryObject* object = objectOf(self);
    return object->refs.release([object] { delete object; });
}

QuillonResult queryInterface(QuillonClassFactory* self, const QuillonGuid* iid, void** out)
{
    if (out == nullptr) {
        return QUILLON_E_POINTER;
    }
    *out = nullptr;
    if (self == nullptr || iid == nullptr) {
        return QUILLON_E_POINTER;
    }
    if (quillon_guid_equal(iid, &QUILLON_IID_IUnknown) || quillon_guid_equal(iid, &QUILLON_IID_IClassFactory)) {
        addRef(self);
        *out = self;
        return QUILLON_OK;
    }
    return QUILLON_E_NOINTERFACE;
}

QuillonResult createInstance(QuillonClassFactory* self, QuillonUnknown* outer, const QuillonGuid* iid, void** out)
{
    if (out == nullptr) {
        return QUILLON_E_POINTER;
    }
    *out = nullptr;
    if (self == nullptr || iid == nullptr) {
        return QUILLON_E_POINTER;
    }
    if (outer != nullptr) {
        return QUILLON_E_NOAGGREGATION;
    }
    // False without a QCoreApplication, or on a thread other than the application's; in both cases
    // no driver is created.
    if (!acquireRuntime()) {
        return QUILLON_E_NOAPPLICATION;
    }
    QuillonOutputDriver* driver = createOutputDriver();
    if (driver == nullptr) {
        return QUILLON_E_OUTOFMEMORY;
    }
    // On success the caller's reference from QueryInterface remains after Release drops the one
    // held here; an unsupported iid adds none.
    const QuillonResult result = driver->vtbl->QueryInterface(driver, iid, out);
    driver->vtbl->Release(driver);
    return result;
}

QuillonResult lockServerCall(QuillonClassFactory* self, QuillonBool lock)
{
    if (self == nullptr) {
        return QUILLON_E_POINTER;
    }
    // Any value but QUILLON_FALSE locks. An unlock with no lock outstanding is ignored by
    // lockServer.
    lockServer(lock != QUILLON_FALSE);
    return QUILLON_OK;
}

// The initialisers are positional, so their order must follow the fields of
// QuillonClassFactoryVtbl.
const QuillonClassFactoryVtbl vtable = {&queryInterface, &addRef, &release, &createInstance, &lockServerCall};

ClassFactoryObject::ClassFactoryObject() : iface{&vtable} { objectCreated(); }

}  // namespace

QuillonClassFactory* createClassFactory()
{
    auto* object = new (std::nothrow) ClassFactoryObject();
    return object != nullptr ? &object->iface : nullptr;
}

}  // namespace quillon::so
