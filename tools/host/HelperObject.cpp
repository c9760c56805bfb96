// The helper object a host hands to init: its C vtable, and what it does
// with each VLMR_DMXIn_SetChannel call.
#include "HelperObject.h"

#include "Output.h"

#include <string_view>

namespace quillon::host {
namespace {

// Presents a C++ object to the plugin as a C interface. The constructor points iface_ at a table
// of static functions, and these get from the interface pointer back to the object by a cast,
// which holds only while iface_ stays the first member. An incoming value passes through invoke,
// which checks the call, records the value, prints it if wanted and then tells the handler.
HelperObject* objectOf(QuillonHostHelper* self) { return reinterpret_cast<HelperObject*>(self); }

bool integerOf(const QuillonArg& arg, std::int32_t& out)
{
    switch (arg.type) {
    case QUILLON_ARG_I32: out = arg.value.i32; return true;
    case QUILLON_ARG_U8: out = arg.value.u8; return true;
    default: return false;
    }
}

}  // namespace

HelperObject::HelperObject()
{
    static const QuillonHostHelperVtbl vtable = {&queryInterface, &addRef, &release, &invoke};
    iface_.vtbl = &vtable;
}

QuillonResult HelperObject::queryInterface(QuillonHostHelper* self, const QuillonGuid* iid, void** out)
{
    if (out == nullptr) {
        return QUILLON_E_POINTER;
    }
    *out = nullptr;
    if (self == nullptr || iid == nullptr) {
        return QUILLON_E_POINTER;
    }
    if (quillon_guid_equal(iid, &QUILLON_IID_IUnknown) || quillon_guid_equal(iid, &QUILLON_IID_IHostHelper)) {
        // The pointer handed out carries a reference of its own, which the caller gives back
        // through release.
        addRef(self);
        *out = self;
        return QUILLON_OK;
    }
    return QUILLON_E_NOINTERFACE;
}

// The host owns the object; the count only shows whether the plugin let go.
std::uint32_t HelperObject::addRef(QuillonHostHelper* self) { return objectOf(self)->refs_.add(); }
std::uint32_t HelperObject::release(QuillonHostHelper* self) { return objectOf(self)->refs_.release(); }

QuillonResult HelperObject::invoke(QuillonHostHelper* self, const QuillonText* name, const QuillonArg* args,
                                   std::uint32_t count)
{
    if (self == nullptr || name == nullptr || (count > 0 && args == nullptr)) {
        return QUILLON_E_POINTER;
    }
    const std::string_view method(name->data != nullptr ? name->data : "", name->length);
    if (method != "VLMR_DMXIn_SetChannel") {
        return QUILLON_E_UNKNOWNNAME;
    }
    std::int32_t channel = 0;
    std::int32_t value = 0;
    if (count != 2 || !integerOf(args[0], channel) || !integerOf(args[1], value)) {
        return QUILLON_E_FAIL;
    }
    HelperObject* object = objectOf(self);
    // Channel 1 goes to index 0 and channel 512 to index 511. A channel outside that range, such
    // as 513, is not stored but is still counted, printed and passed to the handler.
    if (channel >= 1 && channel <= 512) {
        object->values_[static_cast<std::size_t>(channel - 1)] = static_cast<std::uint8_t>(value);
        object->seen_[static_cast<std::size_t>(channel - 1)] = true;
    }
    ++object->received_;
    if (object->printsValues_) {
        printLine("dmxin " + std::to_string(channel) + " " + std::to_string(value));
    }
    if (object->onDmxIn_) {
        // The call runs on a copy, so a handler that replaces itself through setOnDmxIn does not
        // destroy the function being executed.
        const auto handler = object->onDmxIn_;
        handler(channel, value);
    }
    return QUILLON_OK;
}

}  // namespace quillon::host
