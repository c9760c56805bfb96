// quillon-host's way to the plugin: its C interface, one vtable call per
// script command.
#include "Session.h"

#include "HelperObject.h"
#include "Output.h"
#include "PluginLoader.h"

#include "quillon/Quillon.h"

#ifdef QUILLON_HOST_WITH_EMULATOR
#include "Emulator.h"
#endif

namespace quillon::host {
namespace {

const char* boolText(QuillonBool value) { return value != QUILLON_FALSE ? "true" : "false"; }

// The result, or the plugin's error text (the code's own text without one).
CallResult outcome(QuillonResult result, QuillonText& errorText, std::string value)
{
    CallResult out;
    std::string error = takeErrorText(result, errorText);
    // Only negative codes are failures; zero and positive codes both count as success and keep the
    // value.
    out.failed = result < 0;
    out.text = out.failed ? std::move(error) : std::move(value);
    return out;
}

using BoolMethod = QuillonResult (*)(QuillonOutputDriver*, QuillonBool*, QuillonText*);

// The four methods share one signature, so a pointer to the vtable's member lets call() serve them
// with a single body.
BoolMethod QuillonOutputDriverVtbl::*methodOf(BoolCall which)
{
    switch (which) {
    case BoolCall::Enable: return &QuillonOutputDriverVtbl::Enable;
    case BoolCall::Disable: return &QuillonOutputDriverVtbl::Disable;
    case BoolCall::Configure: return &QuillonOutputDriverVtbl::Configure;
    case BoolCall::Term: break;
    }
    return &QuillonOutputDriverVtbl::Term;
}

CallResult noObject() { return {true, "there is no plugin object (create makes one)"}; }

}  // namespace

CallResult Session::init(const std::string& title, const std::string& file)
{
    if (driver == nullptr) {
        return noObject();
    }
    if (beforeInit) {
        beforeInit(title, file);
    }
    const QuillonText titleText = quillon_text_borrow(title.c_str(), title.size());
    const QuillonText fileText = quillon_text_borrow(file.c_str(), file.size());
    QuillonHostHelper* iface = helper->iface();
    // The out values start as false and empty, so outcome() reads defined values even if the call
    // fails before filling them.
    QuillonBool result = QUILLON_FALSE;
    QuillonText error{nullptr, 0, nullptr};
    const QuillonResult rc = driver->vtbl->init(driver, &titleText, &fileText, &iface, &result, &error);
    return outcome(rc, error, boolText(result));
}

CallResult Session::call(BoolCall which)
{
    if (driver == nullptr) {
        return noObject();
    }
    QuillonBool result = QUILLON_FALSE;
    QuillonText error{nullptr, 0, nullptr};
    const QuillonResult rc = (driver->vtbl->*methodOf(which))(driver, &result, &error);
    return outcome(rc, error, boolText(result));
}

// Both numbers go to the plugin by address, so a value it changes reaches the caller; that is how
// set can print VAL2 after its result.
CallResult Session::setChannel(std::int32_t& channel, std::int32_t& value)
{
    if (driver == nullptr) {
        return noObject();
    }
    QuillonBool result = QUILLON_FALSE;
    QuillonText error{nullptr, 0, nullptr};
    const QuillonResult rc = driver->vtbl->SetChannel(driver, &channel, &value, &result, &error);
    return outcome(rc, error, boolText(result));
}

CallResult Session::pluginName()
{
    if (driver == nullptr) {
        return noObject();
    }
    QuillonText name{nullptr, 0, nullptr};
    QuillonText error{nullptr, 0, nullptr};
    const QuillonResult rc = driver->vtbl->PluginName(driver, &name, &error);
    // The name is copied by its length before the release below ends the use of name.data. A null
    // pointer becomes an empty string.
    std::string text = name.data != nullptr ? std::string(name.data, name.length) : std::string();
    quillon_text_release(&name);
    return outcome(rc, error, std::move(text));
}

bool Session::dmxInHolds(int channel, int value) const
{
    // The channel must have been seen as well, so whatever lastValue gives for a channel without a
    // value cannot count as a match.
    return helper->seen(channel) && helper->lastValue(channel) == value;
}

CallResult Session::releaseObject(bool onNextDmxIn)
{
    if (driver == nullptr) {
        return noObject();
    }
    if (onNextDmxIn) {
        // Only arms the release: dmxInArrived carries it out when the next value comes. Until then
        // the driver stays usable, and createObject disarms it.
        releaseOnDmxIn = true;
        return {false, "armed"};
    }
    QuillonOutputDriver* released = driver;
    // The pointer is cleared before Release, so a call that comes back into the session meanwhile
    // finds no driver and cannot release it twice.
    driver = nullptr;
    released->vtbl->Release(released);
    return {false, "ok"};
}

CallResult Session::createObject()
{
    // A release armed for the old object must not hit the new one.
    releaseOnDmxIn = false;
    if (driver != nullptr) {
        QuillonOutputDriver* released = driver;
        driver = nullptr;
        released->vtbl->Release(released);
    }
    std::string why;
    // The old reference is already gone here. If creation fails, driver stays null and later calls
    // answer through noObject() until a create succeeds.
    driver = loader->createDriver(clsid, why);
    if (driver == nullptr) {
        return {true, why};
    }
    return {false, "ok"};
}

void Session::dmxInArrived(int channel, int value)
{
    workOnDmxIn();
    // The driver is tested after workOnDmxIn(), not before, so a change made during that call
    // counts.
    if (!releaseOnDmxIn || driver == nullptr) {
        return;
    }
    // Disarmed before the release, so one arming releases one object, even if another value
    // arrives while Release runs.
    releaseOnDmxIn = false;
    QuillonOutputDriver* released = driver;
    driver = nullptr;
    released->vtbl->Release(released);
    printLine("release -> ok in dmxin " + std::to_string(channel) + " " + std::to_string(value));
}

std::vector<std::string> Session::emulate([[maybe_unused]] const std::string& line)
{
#ifdef QUILLON_HOST_WITH_EMULATOR
    // emulatorControl must be set, which startEmulation does only for a run with --emulate.
    return emulatorControl->execute(line);
#else
    return {};
#endif
}

}  // namespace quillon::host

namespace quillon::host {

std::vector<std::string> Session::emulatorHelp() const
{
#ifdef QUILLON_HOST_WITH_EMULATOR
    return emu::Controller::helpLines();
#else
    return {};
#endif
}

}  // namespace quillon::host
