// OutputDriverObject: _clsOutputDriver's C table, each entry a call of
// clsOutputDriver that hands failures back as error texts.
#include "plugins/so/OutputDriverObject.h"

#include "plugins/so/ComponentModule.h"
#include "plugins/so/HostHelperAdapter.h"
#include "driver/clsOutputDriver.h"
#include "platform/PlatformError.h"
#include "quillon/ReferenceCount.h"

#include <memory>
#include <new>
#include <string>

namespace quillon::so {
namespace {

// Puts a C++ driver behind a C table of function pointers. The host holds a pointer to iface, and
// the table entries turn it back into the object with objectOf. The driver methods go through
// call, which holds a reference, runs a lambda on the driver and turns exceptions into a code and
// a text. Constructor and destructor keep the module's object count and driver list in step with
// the object's life, which runs from createOutputDriver to the release of the last reference.
struct OutputDriverObject {
    QuillonOutputDriver iface;  // first: the host's pointer is to this
    ReferenceCount<std::uint32_t> refs;
    std::unique_ptr<clsOutputDriver> driver = std::make_unique<clsOutputDriver>();

    OutputDriverObject();
    ~OutputDriverObject();
};

// The cast works because iface is the first member, so the object and its interface share one
// address. A member placed before it would break the whole table.
OutputDriverObject* objectOf(QuillonOutputDriver* self) { return reinterpret_cast<OutputDriverObject*>(self); }

std::uint32_t addRef(QuillonOutputDriver* self) { return objectOf(self)->refs.add(); }

std::uint32_t release(QuillonOutputDriver* self)
{
    OutputDriverObject* object = objectOf(self);
    return object->refs.release([object] { delete object; });
}

QuillonResult queryInterface(QuillonOutputDriver* self, const QuillonGuid* iid, void** out)
{
    if (out == nullptr) {
        return QUILLON_E_POINTER;
    }
    *out = nullptr;
    if (self == nullptr || iid == nullptr) {
        return QUILLON_E_POINTER;
    }
    if (quillon_guid_equal(iid, &QUILLON_IID_IUnknown) || quillon_guid_equal(iid, &QUILLON_IID__clsOutputDriver)) {
        // The pointer handed out counts as a reference of its own, which the caller gives back
        // through release.
        addRef(self);
        *out = self;
        return QUILLON_OK;
    }
    return QUILLON_E_NOINTERFACE;
}

QuillonResult codeFor(PlatformError::Kind kind)
{
    switch (kind) {
    case PlatformError::Kind::ObjectNotSet: return QUILLON_E_OBJECTNOTSET;
    case PlatformError::Kind::TypeMismatch: return QUILLON_E_TYPEMISMATCH;
    case PlatformError::Kind::Settings: return QUILLON_E_SETTINGS;
    case PlatformError::Kind::Device: return QUILLON_E_DEVICE;
    case PlatformError::Kind::Other: return QUILLON_E_FAIL;
    }
    // Reached only for a value outside the listed kinds. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a new kind.
    return QUILLON_E_FAIL;
}

QuillonResult failure(QuillonText* errorText, QuillonResult code, const std::string& text)
{
    setText(errorText, text);
    return code;
}

// Runs one method of the driver with a reference held and nothing thrown
// past the boundary.
template <class Body>
QuillonResult call(QuillonOutputDriver* self, QuillonText* errorText, Body&& body)
{
    // Cleared before anything can fail, so that after a success the host finds an empty text and
    // not whatever its variable held before.
    if (errorText != nullptr) {
        *errorText = QuillonText{nullptr, 0, nullptr};
    }
    if (self == nullptr) {
        return failure(errorText, QUILLON_E_POINTER, "The driver object is missing");
    }
    // Taken before the driver is touched: if the host drops its last reference while body runs,
    // the object still lives until the release below.
    addRef(self);
    QuillonResult result = QUILLON_OK;
    try {
        result = body(*objectOf(self)->driver);
    } catch (const PlatformError& e) {
        result = failure(errorText, codeFor(e.kind()), e.what());
    } catch (const std::bad_alloc&) {
        // Must stand before the std::exception handler, which would otherwise catch it too and
        // report QUILLON_E_FAIL.
        result = failure(errorText, QUILLON_E_OUTOFMEMORY, "Out of memory");
    } catch (const std::exception& e) {
        result = failure(errorText, QUILLON_E_FAIL, e.what());
    } catch (...) {
        result = failure(errorText, QUILLON_E_FAIL, "Unexpected failure inside the plugin");
    }
    // This may delete the object, so nothing after it may use self. The result is a local for that
    // reason.
    release(self);
    return result;
}

QuillonResult missing(QuillonText* errorText, const char* what)
{
    return failure(errorText, QUILLON_E_POINTER, std::string("Missing argument: ") + what);
}

void put(QuillonBool* result, bool value)
{
    // A host may pass null when it does not want the answer. The driver's method has run by then,
    // since its return value is the argument here.
    if (result != nullptr) {
        *result = value ? QUILLON_TRUE : QUILLON_FALSE;
    }
}

std::string textOf(const QuillonText* text)
{
    // Null data stands for an empty text. Otherwise length decides and no terminator is needed, so
    // zero bytes inside the text are kept. The text pointer itself must not be null; init checks
    // that first.
    if (text->data == nullptr) {
        return {};
    }
    return std::string(text->data, text->length);
}

// _clsOutputDriver ----------------------------------------------------------

QuillonResult Disable(QuillonOutputDriver* self, QuillonBool* result, QuillonText* errorText)
{
    return call(self, errorText, [&](clsOutputDriver& d) {
        // The driver's answer and the result code are separate: a driver that returns false still
        // gives QUILLON_OK, and only an exception or a bad argument gives an error code.
        put(result, d.Disable());
        return QUILLON_OK;
    });
}

QuillonResult Enable(QuillonOutputDriver* self, QuillonBool* result, QuillonText* errorText)
{
    return call(self, errorText, [&](clsOutputDriver& d) {
        put(result, d.Enable());
        return QUILLON_OK;
    });
}

QuillonResult PluginName(QuillonOutputDriver* self, QuillonText* result, QuillonText* errorText)
{
    return call(self, errorText, [&](clsOutputDriver& d) {
        if (result == nullptr) {
            return missing(errorText, "PluginName result");
        }
        *result = makeText(d.PluginName());
        // Null data after makeText is taken as a failed allocation, so it is reported as an error
        // and not as an empty name.
        return result->data != nullptr ? QUILLON_OK : failure(errorText, QUILLON_E_OUTOFMEMORY, "Out of memory");
    });
}

QuillonResult SetChannel(QuillonOutputDriver* self, std::int32_t* Channel, std::int32_t* Value, QuillonBool* result,
                         QuillonText* errorText)
{
    return call(self, errorText, [&](clsOutputDriver& d) {
        if (Channel == nullptr || Value == nullptr) {
            // Names the first missing argument: with both null, the text ends in "Channel".
            return missing(errorText, Channel == nullptr ? "Channel" : "Value");
        }
        put(result, d.SetChannel(*Channel, *Value));
        return QUILLON_OK;
    });
}

QuillonResult Configure(QuillonOutputDriver* self, QuillonBool* result, QuillonText* errorText)
{
    return call(self, errorText, [&](clsOutputDriver& d) {
        put(result, d.Configure());
        return QUILLON_OK;
    });
}

QuillonResult init(QuillonOutputDriver* self, const QuillonText* CallingAppTitle, const QuillonText* MyFilename,
                   QuillonHostHelper** VLMRPluginHelper, QuillonBool* result, QuillonText* errorText)
{
    return call(self, errorText, [&](clsOutputDriver& d) {
        if (CallingAppTitle == nullptr || MyFilename == nullptr || VLMRPluginHelper == nullptr) {
            return missing(errorText, CallingAppTitle == nullptr ? "CallingAppTitle"
                                      : MyFilename == nullptr    ? "MyFilename"
                                                                 : "VLMRPluginHelper");
        }
        std::shared_ptr<HostHelper> helper;
        // Two levels of null differ: a null VLMRPluginHelper is a missing argument, while a null
        // pointer inside it means the host has no helper, and the driver then gets an empty
        // shared_ptr. The adapter takes its own reference to the host's object.
        if (*VLMRPluginHelper != nullptr) {
            helper = std::make_shared<HostHelperAdapter>(*VLMRPluginHelper);
        }
        put(result, d.init(textOf(CallingAppTitle), textOf(MyFilename), std::move(helper)));
        return QUILLON_OK;
    });
}

QuillonResult Term(QuillonOutputDriver* self, QuillonBool* result, QuillonText* errorText)
{
    return call(self, errorText, [&](clsOutputDriver& d) {
        put(result, d.Term());
        return QUILLON_OK;
    });
}

// Filled by position, so the order must match QuillonOutputDriverVtbl. Disable, Enable, Configure
// and Term share one signature, and swapping them would compile without complaint.
const QuillonOutputDriverVtbl vtable = {
    &queryInterface, &addRef, &release, &Disable, &Enable, &PluginName, &SetChannel, &Configure, &init, &Term,
};

OutputDriverObject::OutputDriverObject() : iface{&vtable}
{
    // The driver member is already built when this body runs, so registerDriver gets a pointer to
    // a complete driver.
    objectCreated();
    registerDriver(driver.get());
}

OutputDriverObject::~OutputDriverObject()
{
    // Comes before the reset, so that the runtime's list does not keep a pointer to a destroyed
    // driver.
    unregisterDriver(driver.get());
    // The driver goes first, then the module may release the shared state.
    driver.reset();
    objectDestroyed();
}

}  // namespace

QuillonOutputDriver* createOutputDriver()
{
    auto* object = new (std::nothrow) OutputDriverObject();
    return object != nullptr ? &object->iface : nullptr;
}

}  // namespace quillon::so
