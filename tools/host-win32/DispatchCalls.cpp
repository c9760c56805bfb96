// quillon-host.exe's way to the plugin: IDispatch, one call by name per
// script command (DispatchDriver).
#include "DispatchCalls.h"

#include "HelperObject.h"
#include "Output.h"

#include <oleauto.h>

namespace quillon::host {
namespace {

// Turns the script's commands into calls on the driver, and each Outcome into a CallResult: a
// failure flag and the text to show. The plugin calls test only that a driver is held. One whose
// plugin was released stays in place, so they still reach it and get its own error text. A release
// happens at once or is armed through releaseOnDmxIn, which dmxInArrived uses up at the next value
// from the helper.
std::string textOf(const VARIANT& value)
{
    VARIANT converted;
    VariantInit(&converted);
    // Booleans are spelled out before the general conversion, which would give VARIANT_TRUE as
    // "-1". A value that can't become a string ends up as empty text, not as a failure.
    if (V_VT(&value) == VT_BOOL) {
        return V_BOOL(&value) != VARIANT_FALSE ? "true" : "false";
    }
    std::string text;
    if (SUCCEEDED(VariantChangeType(&converted, const_cast<VARIANT*>(&value), 0, VT_BSTR)) &&
        V_BSTR(&converted) != nullptr) {
        const BSTR b = V_BSTR(&converted);
        // The first call only measures. SysStringLen counts no terminator, so n has none either.
        const int n =
            WideCharToMultiByte(CP_UTF8, 0, b, static_cast<int>(SysStringLen(b)), nullptr, 0, nullptr, nullptr);
        text.assign(static_cast<std::size_t>(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, b, static_cast<int>(SysStringLen(b)), text.data(), n, nullptr, nullptr);
    }
    VariantClear(&converted);
    return text;
}

CallResult resultOf(const DispatchDriver::Outcome& outcome)
{
    if (outcome.failed) {
        return {true, outcome.error};
    }
    return {false, textOf(outcome.result)};
}

CallResult noObject() { return {true, "there is no plugin object (create makes one)"}; }

}  // namespace

CallResult DispatchCalls::init(const std::string& title, const std::string& file)
{
    if (!driver) {
        return noObject();
    }
    return resultOf(driver->init(title, file, helper));
}

CallResult DispatchCalls::call(BoolCall which)
{
    if (!driver) {
        return noObject();
    }
    switch (which) {
    case BoolCall::Enable: return resultOf(driver->Enable());
    case BoolCall::Disable: return resultOf(driver->Disable());
    case BoolCall::Configure: return resultOf(driver->Configure());
    case BoolCall::Term: break;
    }
    return resultOf(driver->Term());
}

CallResult DispatchCalls::setChannel(std::int32_t& channel, std::int32_t& value)
{
    if (!driver) {
        return noObject();
    }
    // The driver binds to long, a different type from std::int32_t, so copies go in. What the
    // plugin wrote is copied back even when the call failed.
    long ch = channel;
    long val = value;
    CallResult result = resultOf(driver->SetChannel(ch, val));
    channel = static_cast<std::int32_t>(ch);
    value = static_cast<std::int32_t>(val);
    return result;
}

CallResult DispatchCalls::pluginName() { return driver ? resultOf(driver->PluginName()) : noObject(); }

bool DispatchCalls::dmxInHolds(int channel, int value) const
{
    return helper->seen(channel) && helper->lastValue(channel) == value;
}

CallResult DispatchCalls::releaseObject(bool onNextDmxIn)
{
    if (!driver || !driver->alive()) {
        return noObject();
    }
    if (onNextDmxIn) {
        releaseOnDmxIn = true;
        return {false, "armed"};
    }
    driver->release();
    return {false, "ok"};
}

CallResult DispatchCalls::createObject()
{
    // An armed release must not carry over to the new plugin. The old plugin goes before the new
    // one is made, and if that fails the driver stays empty.
    releaseOnDmxIn = false;
    driver.reset();
    std::string why;
    std::optional<DispatchDriver> made = DispatchDriver::create(progId, why);
    if (!made) {
        return {true, why};
    }
    driver.emplace(std::move(*made));
    return {false, "ok"};
}

void DispatchCalls::dmxInArrived(long channel, long value)
{
    workOnDmxIn();
    if (!releaseOnDmxIn || !driver) {
        return;
    }
    // Disarmed first, so that a value arriving during the release doesn't trigger a second one.
    releaseOnDmxIn = false;
    driver->release();
    printLine("release -> ok in dmxin " + std::to_string(channel) + " " + std::to_string(value));
}

}  // namespace quillon::host
