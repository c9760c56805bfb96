// The host's calls into the objects it made: each call as the host makes it,
// the host's objects made, swapped and let go of, and the dialog with the
// user's clicks; each keeps the book of what the host asked for.
#include "sim/Runner.h"

#include "driver/modMain.h"
#include "platform/EventDepth.h"
#include "platform/PlatformError.h"

#include <algorithm>
#include <cstdio>

namespace quillon::sim {

// ---------------------------------------------------------------------------
// Calls

template <class Call>
void Runner::call(const char* name, Call&& what)
{
    if (trace_) {
        std::fprintf(stderr, "%9.3f ms  host %s%s\n", static_cast<double>(world_.loop.now()) / 1000, name,
                     portOpen() ? "" : " (port closed)");
    }
    const std::string saved = world_.currentCall;
    world_.currentCall = name;
    const Time started = world_.loop.now();
    ++callDepth_;
    try {
        what();
    } catch (const PlatformError&) {
        // A call the plugin refuses (before init): the host's error.
    }
    --callDepth_;
    if (callDepth_ == 0) {
        hostBlocked_ += world_.loop.now() - started;
    }
    world_.currentCall = saved;
    releaseIfIdle();
}

std::size_t Runner::ownerWaiting() const
{
    const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
    return link ? link->waitingInput() : 0;
}

// The host makes an object (CreateObject), with the helper it passes.
void Runner::newObject()
{
    helper_ = std::make_shared<Helper>();
    const Helper* helper = helper_.get();
    helper_->onValue = [this, helper](int channel, int value) { dmxInHandled(channel, value, helper); };
    driver_ = std::make_unique<clsOutputDriver>();
}

Runner::OwnerState Runner::ownerState() const
{
    return {modMain().CurrentHardware.get(), modMain().PluginHelper.get(), portOpen()};
}

Device::Session* Runner::session()
{
    if (!portOpen()) {
        return nullptr;
    }
    auto& sessions = world_.device(port()).sessions;
    return sessions.empty() ? nullptr : &sessions.back();
}

void Runner::statesIssued(int count)
{
    if (portOpen()) {
        book().issued += count;
    }
}

// The interface is told to forget its universe: what the host set
// before no longer needs to reach it.
void Runner::resetPoint()
{
    want_.fill(-1);
    if (portOpen()) {
        for (auto& values : book().values) {
            for (BookedValue& v : values) {
                v.obsolete = true;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The host's calls

void Runner::hostSet(int channel, int value)
{
    if (!haveDriver()) {
        return;
    }
    if (!isOwner() && !olderInUse()) {
        return;
    }
    if (!isOwner()) {
        // An older object: as if its port were closed.
        call("SetChannel", [&] {
            std::int32_t c = channel;
            std::int32_t v = value;
            driver_->SetChannel(c, v);
        });
        return;
    }
    if (!initialised_) {
        return;
    }
    const int clamped = std::clamp(value, 0, 255);
    const bool valid = channel >= FirstChannel && channel <= LastChannel;
    // A value goes out unless the link knows the interface has it
    // already (whether it may know that is the state check's business).
    const std::shared_ptr<HWInterface> link = driver_->Hardware();
    const bool skipped = link && valid && link->lastValueKnown(channel) && link->lastValue(channel) == clamped;
    if (valid && portOpen() && !skipped) {
        SessionBook& b = book();
        b.values[static_cast<std::size_t>(channel)].push_back({clamped, b.issued, ++world_.sequence});
        expectOnWireSoon(channel, clamped);
    }
    if (valid) {
        want_[static_cast<std::size_t>(channel - 1)] = static_cast<std::int16_t>(clamped);
    }
    call("SetChannel", [&] {
        std::int32_t c = channel;
        std::int32_t v = value;
        driver_->SetChannel(c, v);
        checkClamp(v, clamped, value);
    });
}

void Runner::hostEnable()
{
    if (!haveDriver()) {
        return;
    }
    if (!isOwner() && !olderInUse()) {
        return;
    }
    if (!isOwner()) {
        call("Enable", [&] { driver_->Enable(); });
        return;
    }
    ledger_.mayReceive();
    call("Enable", [&] { driver_->Enable(); });
    if (!initialised_) {
        return;
    }
    enabled_ = true;
    liveness_.arm(true);
    if (portOpen()) {
        resetPoint();
        statesIssued(3);
        expectTx_ = modMain().DMXOutActive;
        expectRx_ = modMain().DMXInActive;
    }
}

void Runner::hostDisable()
{
    if (!haveDriver()) {
        return;
    }
    if (!isOwner() && !olderInUse()) {
        return;
    }
    if (!isOwner()) {
        const OwnerState before = ownerState();
        call("Disable", [&] { driver_->Disable(); });
        checkOwnerKept(before, "Disable");
        return;
    }
    if (initialised_) {
        statesIssued(2);
        enabled_ = false;
        liveness_.arm(false);
    }
    const std::size_t waiting = ownerWaiting();
    call("Disable", [&] { driver_->Disable(); });
    if (initialised_) {
        ledger_.switchedOff(world_.loop.now(), waiting);
    }
}

void Runner::hostTerm()
{
    if (!haveDriver()) {
        return;
    }
    if (!isOwner() && !olderInUse()) {
        return;
    }
    if (!isOwner()) {
        const OwnerState before = ownerState();
        call("Term", [&] { driver_->Term(); });
        checkOwnerKept(before, "Term");
        return;
    }
    owner_ = nullptr;
    enabled_ = false;
    liveness_.arm(false);
    const std::size_t waiting = ownerWaiting();
    call("Term", [&] { driver_->Term(); });
    initialised_ = false;
    ledger_.switchedOff(world_.loop.now(), waiting);
}

void Runner::hostInit(const Action& a)
{
    if (!haveDriver()) {
        return;
    }
    auto& values = world_.settings_.values;
    const std::string section = "Plugins\\Quillon.so";
    if (a.a == 0) {
        values.erase({"Velomar", section, "ComPort"});
    } else {
        values[{"Velomar", section, "ComPort"}] = std::to_string(a.a);
    }
    values[{"Velomar", section, "DMXOutActive"}] = a.b != 0 ? "True" : "False";
    values[{"Velomar", section, "DMXInActive"}] = a.c != 0 ? "True" : "False";
    enabled_ = false;
    liveness_.arm(false);
    ledger_.mayReceive();
    if (driver_->Hardware() || modMain().CurrentHardware) {
        ledger_.letGo();  // the link before goes, and the input it held
    }
    // The newest init owns the interface.
    ledger_.unheard(false);
    owner_ = driver_.get();
    ownerHelper_ = helper_.get();
    inited_.insert(owner_);
    call("init", [&] { driver_->init("Velomar", "Quillon.so", helper_); });
    initialised_ = true;
    want_.fill(-1);
    ledger_.readoutsReset(true, 0);
}

void Runner::hostRelease()
{
    if (!haveDriver() || dying_) {
        return;
    }
    dyingWasOwner_ = isOwner();
    if (dyingWasOwner_) {
        owner_ = nullptr;
        enabled_ = false;
        initialised_ = false;
        liveness_.arm(false);
    }
    dying_ = std::move(driver_);
    dyingHelper_ = std::move(helper_);
    // The host goes on with its other object, if it has one.
    driver_ = std::move(other_);
    helper_ = std::move(otherHelper_);
    releaseIfIdle();
}

// Inside a DMX-In call: a new object on the same port and switches, then
// the old one let go of.
void Runner::replaceObject()
{
    if (!haveDriver() || other_) {
        return;
    }
    const ModMain& state = modMain();
    const Action init{Op::Init, port(), state.DMXOutActive ? 1 : 0, state.DMXInActive ? 1 : 0};
    perform({Op::Create});
    hostInit(init);
    hostEnable();
    std::swap(driver_, other_);
    std::swap(helper_, otherHelper_);
    hostRelease();
}

// What the component does with a released object: it goes once no call
// into it and no plugin event is on the stack, and the plugin-wide state
// with it.
void Runner::releaseIfIdle()
{
    if (!dying_ || callDepth_ > 0 || eventDepth() > 0) {
        return;
    }
    const std::string saved = world_.currentCall;
    world_.currentCall = "release";
    const Time started = world_.loop.now();
    const OwnerState before = ownerState();
    inited_.erase(dying_.get());
    dying_.reset();
    dyingHelper_.reset();
    if (!driver_ && !other_) {
        resetModMain();  // the last object is gone
    }
    hostBlocked_ += world_.loop.now() - started;
    world_.currentCall = saved;
    if (dyingWasOwner_) {
        ledger_.letGo();
        ledger_.unheard(driver_ || other_);
    } else {
        checkOwnerKept(before, "The release");
    }
}

// ---------------------------------------------------------------------------
// The dialog

void Runner::configure(const Action& a)
{
    if (!haveDriver() || (!isOwner() && !olderInUse())) {
        return;
    }
    dialog_ = a;
    ++dialogOpen_;
    ledger_.mayReceive();
    const int portBefore = port();
    const clsOutputDriver* called = driver_.get();
    call("Configure", [&] { driver_->Configure(); });
    --dialogOpen_;
    if (port() != portBefore && !portOpen()) {
        liveness_.arm(false);  // another port, and it did not open: not waited for
    }
    // (A new object may have taken the interface from inside the dialog.)
    if (initialised_ && isOwner() && called == owner_ && portOpen() && driver_->Hardware()) {
        statesIssued(2);
        expectTx_ = modMain().DMXOutActive;
        expectRx_ = modMain().DMXInActive;
    }
}

// The dialog sent NoOperation, Reset and QueryVersion on the port it
// now has (if that port is open).
void Runner::portChosen()
{
    if (const std::shared_ptr<HWInterface> link = modMain().CurrentHardware) {
        ledger_.readoutsReset(false, link->waitingInput());
    }
    if (!initialised_ || !portOpen()) {
        return;
    }
    resetPoint();
    statesIssued(1);
    expectTx_ = false;
    expectRx_ = false;
}

Runner::ViewWithHooks::ViewWithHooks(Runner& runner, const Action& a)
    : SimConfigView(runner.world_, a.a * Ms, clicksFor(a)),
      runner_(runner)
{}

void Runner::ViewWithHooks::showModal()
{
    if (selectedEntry("cmbCOM") >= 0) {
        runner_.portChosen();  // the load step picked the port
    }
    SimConfigView::showModal();
}

void Runner::ViewWithHooks::beforeClick(const std::string& control)
{
    const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
    if (control == "cmbCOM" && link && selectedEntry("cmbCOM") + 1 != link->ComPort()) {
        runner_.ledger_.portClosed(runner_.world_.loop.now(), link->waitingInput());
    }
}

void Runner::ViewWithHooks::afterClick(const std::string& control)
{
    if (control == "cmbCOM") {
        runner_.portChosen();
    }
}

void Runner::ViewWithHooks::setText(std::string_view control, const std::string& text)
{
    SimConfigView::setText(control, text);
    if (control == "lblRefreshRate" && runner_.world_.config.checkReadouts && runner_.inputDecoded()) {
        runner_.ledger_.checkReadouts({this->text("lblInterfaceVersion"), this->text("lblLastStartCode"),
                                       this->text("lblHighestChannel"), this->text("lblRefreshRate")},
                                      "the dialog");
    }
}

std::vector<SimConfigView::Click> Runner::ViewWithHooks::clicksFor(const Action& a)
{
    std::vector<Click> clicks;
    if ((a.d & 1) != 0) {
        clicks.push_back({a.a * Ms / 3, "chkDMXOutActive"});
    }
    if ((a.d & 2) != 0) {
        clicks.push_back({a.a * Ms / 2, "chkDMXInActive"});
    }
    if (a.b != 0) {
        clicks.push_back({std::min(a.c, a.a) * Ms, "cmbCOM", a.b - 1});
    }
    std::sort(clicks.begin(), clicks.end(), [](const Click& x, const Click& y) { return x.after < y.after; });
    return clicks;
}

}  // namespace quillon::sim
