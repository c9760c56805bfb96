#include "sim/Scenario.h"

#include "sim/Checks.h"

#include "dialog/frmConfig.h"
#include "driver/ConfigDialog.h"
#include "driver/clsOutputDriver.h"
#include "driver/modMain.h"
#include "link/HWInterface.h"
#include "platform/EventDepth.h"
#include "platform/HostHelper.h"
#include "log/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace quillon::sim {

// ---------------------------------------------------------------------------
// Choices

int SeededChooser::pick(int lo, int hi)
{
    // splitmix64: small, fast, and the same on every machine.
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
    return lo + static_cast<int>(z % span);
}

int BytesChooser::pick(int lo, int hi)
{
    const auto span = static_cast<std::uint32_t>(hi - lo) + 1;
    std::uint32_t value = 0;
    for (std::uint32_t range = 1; range < span && at_ < size_; range <<= 8) {
        value = (value << 8) | data_[at_++];
    }
    return lo + static_cast<int>(value % span);
}

// ---------------------------------------------------------------------------
// Schedules as text

std::string Action::text() const
{
    std::ostringstream out;
    switch (op) {
    case Op::Wait: out << "wait " << a << " ms"; break;
    case Op::Create: out << "create an object"; break;
    case Op::Swap: out << "call the other object"; break;
    case Op::Init: out << "init ComPort=" << a << " out=" << b << " in=" << c; break;
    case Op::Enable: out << "Enable"; break;
    case Op::Disable: out << "Disable"; break;
    case Op::Term: out << "Term"; break;
    case Op::Release: out << "release the object"; break;
    case Op::Set: out << "SetChannel " << a << " " << b; break;
    case Op::Burst: out << "SetChannel " << b << " channels from " << a << " (values " << c << ")"; break;
    case Op::Show:
        out << (a == 0 ? std::string("show stops")
                       : "show every " + std::to_string(a) + " ms, " + std::to_string(b) + " channels (values " +
                             std::to_string(c) + ")");
        break;
    case Op::Configure:
        out << "Configure for " << a << " ms";
        if (b != 0) {
            out << ", COM" << b << " at " << c << " ms";
        }
        if (d & 1) {
            out << ", DMX-Out box clicked";
        }
        if (d & 2) {
            out << ", DMX-In box clicked";
        }
        break;
    case Op::DmxIn: out << "interface sends DMX-In " << a << " " << b; break;
    case Op::Flood:
        out << "interface floods DMX-In for " << a << " ms" << (b != 0 ? " (bytes that are codes)" : "");
        break;
    case Op::Unplug: out << "unplug COM" << a; break;
    case Op::Replug: out << "plug COM" << a << " back"; break;
    case Op::BlockOpen:
        out << (b != 0 ? "COM" + std::to_string(a) + " refuses to open" : "COM" + std::to_string(a) + " opens again");
        break;
    case Op::FailWrite: out << "a write fails"; break;
    case Op::OnDmxIn: {
        static const char* const acts[] = {
            "nothing", "SetChannel", "Enable", "Disable", "Term", "release", "a new object for the old"};
        out << "next DMX-In handler does: " << acts[std::clamp(a, 0, 6)];
        break;
    }
    case Op::Yank: out << "the cable goes " << a << " times, out " << b << " ms, back " << c << " ms"; break;
    }
    return out.str();
}

std::string Scenario::text() const
{
    std::ostringstream out;
    out << "line at " << config.lineRate * 100 << "%, driver takes " << config.driverBytes << " bytes"
        << (config.driverReports ? "" : " (reports none)") << ", boxes open " << config.boxTime / 1000.0
        << " ms, timers at least " << config.timerFloor / 1000 << " ms, log line " << config.logCost << " us"
        << (config.acknowledges ? ", every command answered" : "") << ", version " << int{config.versionByte} << " \""
        << config.versionText.size() << " characters\", " << int{config.frameRate} << " Hz, start code "
        << int{config.startCode} << "\n";
    for (std::size_t i = 0; i < actions.size(); ++i) {
        out << "  " << i << ": " << actions[i].text() << '\n';
    }
    return out.str();
}

// ---------------------------------------------------------------------------
// Making a schedule

Scenario generate(Chooser& choose, const Limits& limits)
{
    Scenario s;
    static const double rates[] = {1.0, 1.0, 0.97, 0.8};
    static const std::size_t drivers[] = {0, 64, 4096, 20000};
    s.config.lineRate = rates[choose.pick(0, 3)];
    s.config.driverBytes = drivers[choose.pick(0, 3)];
    s.config.driverReports = choose.pick(0, 1) == 1;
    s.config.boxTime = choose.pick(0, 2) * Ms;
    s.config.timerFloor = choose.pick(0, 1) * 10 * Ms;
    s.config.logCost = choose.pick(0, 1) * 20;
    s.config.acknowledges = choose.pick(0, 3) == 0;
    if (!s.config.driverReports) {
        // A driver that reports nothing is a pseudo-terminal's: its line
        // runs at the rate it was set to, or the close could not know when
        // its bytes are out.
        s.config.lineRate = 1.0;
    }
    s.config.versionByte = static_cast<std::uint8_t>(choose.pick(0, 255));
    static const std::size_t versionLengths[] = {3, 0, 40, MaxVersionText + 21};
    s.config.versionText.clear();
    const std::size_t length = versionLengths[choose.pick(0, 3)];
    for (std::size_t i = 0; i < length; ++i) {
        // Any byte but the end: codes included.
        s.config.versionText.push_back(static_cast<char>(choose.pick(1, 255)));
    }
    s.config.frameRate = static_cast<std::uint8_t>(choose.pick(0, 255));
    s.config.startCode = static_cast<std::uint8_t>(choose.pick(0, 255));

    // Most runs start as a host does.
    if (choose.pick(0, 7) != 0) {
        s.actions.push_back({Op::Init, choose.pick(0, 4), choose.pick(0, 1), choose.pick(0, 1)});
        s.actions.push_back({Op::Enable});
    }
    const int count = choose.pick(limits.maxActions / 4, limits.maxActions);
    for (int i = 0; i < count && !choose.exhausted(); ++i) {
        Action a;
        const int roll = choose.pick(0, 99);
        if (roll < 20) {
            a = {Op::Wait, choose.pick(0, 3) == 0 ? choose.pick(0, limits.maxWaitMs) : choose.pick(0, 40)};
        } else if (roll < 32) {
            a = {Op::Set, choose.pick(-1, 514), choose.pick(-5, 300)};
        } else if (roll < 40) {
            a = {Op::Burst, choose.pick(1, 512), choose.pick(1, 512), choose.pick(0, 1000)};
        } else if (roll < 45) {
            a = {Op::Show, choose.pick(0, 3) == 0 ? 0 : choose.pick(limits.minShowPeriodMs, 50),
                 choose.pick(1, limits.maxShowChannels), choose.pick(0, 1000)};
        } else if (roll < 51) {
            a = {Op::Configure, choose.pick(50, 600), choose.pick(0, 4), choose.pick(0, 300), choose.pick(0, 3)};
        } else if (roll < 55) {
            a = {Op::Enable};
        } else if (roll < 59) {
            a = {Op::Disable};
        } else if (roll < 61) {
            a = {Op::Term};
        } else if (roll < 64) {
            a = {Op::Init, choose.pick(0, 4), choose.pick(0, 1), choose.pick(0, 1)};
        } else if (roll < 65) {
            a = {Op::Release};
        } else if (roll < 66) {
            a = {Op::Create};
        } else if (roll < 68) {
            a = {choose.pick(0, 1) == 0 ? Op::Create : Op::Swap};
        } else if (roll < 73) {
            a = {Op::DmxIn, choose.pick(1, 512), choose.pick(0, 255)};
        } else if (roll < 76) {
            a = {Op::Flood, choose.pick(10, limits.maxFloodMs), choose.pick(0, 1)};
        } else if (roll < 78) {
            a = {Op::Unplug, choose.pick(1, 3)};
        } else if (roll < 80) {
            a = {Op::Yank, choose.pick(2, 4), choose.pick(5, 300), choose.pick(1100, 2000)};
        } else if (roll < 85) {
            a = {Op::Replug, choose.pick(1, 3)};
        } else if (roll < 88) {
            a = {Op::BlockOpen, choose.pick(1, 3), choose.pick(0, 1)};
        } else if (roll < 90) {
            a = {Op::FailWrite};
        } else {
            a = {Op::OnDmxIn, choose.pick(0, static_cast<int>(HandlerAct::Count) - 1)};
        }
        s.actions.push_back(a);
    }
    return s;
}

// ---------------------------------------------------------------------------
// Playing one

namespace {

constexpr std::size_t PendingBound = 3 * LastChannel + 64;
constexpr Time HostTurn = 100 * Ms;
// How late a value on a free line may reach the wire beyond its byte times.
constexpr Time LatencySlack = 2 * Ms;
constexpr std::size_t MaxEvents = 4'000'000;
constexpr Time Settle = 3000 * Ms;

bool isStateCommand(std::uint8_t code)
{
    return code == ResetInterface || code == EnableTx || code == DisableTx || code == EnableRx || code == DisableRx;
}

class Helper : public HostHelper {
public:
    std::function<void(int channel, int value)> onValue;
    void invoke(std::string_view name, const std::vector<HelperArg>& args) override
    {
        if (name != "VLMR_DMXIn_SetChannel" || args.size() != 2 || !onValue) {
            return;
        }
        const auto* channel = std::get_if<std::int32_t>(&args[0]);
        const auto* value = std::get_if<std::uint8_t>(&args[1]);
        if (channel != nullptr && value != nullptr) {
            const auto handler = onValue;
            handler(*channel, *value);
        }
    }
};

class Runner {
public:
    // A value the host set while a session of a port was open, with how
    // many state commands it had made before it in that session.
    struct BookedValue {
        int value;
        int statesBefore;
        std::uint64_t set;      // World::sequence when it was set
        bool obsolete = false;  // a Reset came after it: it may still arrive, or not
    };
    struct SessionBook {
        int issued = 0;
        int applied = 0;
        // By channel, the values set (older ones dropped once a newer one
        // has been checked); and the last value of each channel that
        // reached the interface, with the write it came in.
        std::vector<std::vector<BookedValue>> values = std::vector<std::vector<BookedValue>>(LastChannel + 1);
        std::vector<std::pair<int, std::uint64_t>> lastOnWire =
            std::vector<std::pair<int, std::uint64_t>>(LastChannel + 1, {-1, 0});
        bool checked = false;
    };

    explicit Runner(const Scenario& scenario) : scenario_(scenario), world_(scenario.config)
    {
        resetModMain();
        setLogSink(
            [this](int, const std::string& line) {
                world_.loop.spend(world_.config.logCost);
                ledger_.logged(line);
            },
            false);
        for (int port = 1; port <= 3; ++port) {
            world_.device(port).powerUp();
        }
        world_.onOpened = [this](int port) { portOpened(port); };
        world_.onClosing = [this](int port) { portClosing(port); };
        world_.onApplied = [this](int port, std::size_t session, std::uint64_t written,
                                  const std::vector<std::uint8_t>& command) {
            applied(port, session, written, command);
        };
        world_.loop.afterEach = [this] { afterEvent(); };
        world_.onBroken = [this](const std::string& kind, const std::string& what) { fail(kind, what); };
        world_.onSent = [this](std::uint64_t message, int port, const std::vector<std::uint8_t>& bytes) {
            ledger_.sent(message, port, bytes, world_.loop.now());
        };
        world_.onRead = [this](const std::vector<ByteTag>& tags) {
            const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
            ledger_.read(tags, link ? std::optional<std::size_t>(link->waitingInput()) : std::nullopt,
                         world_.loop.now());
        };
        world_.onLost = [this](const std::vector<ByteTag>& tags, const char*) { ledger_.lost(tags); };
        world_.makeConfigView = [this]() -> std::unique_ptr<ConfigView> {
            auto view = std::make_unique<ViewWithHooks>(*this, dialog_);
            return view;
        };
        newObject();
    }

    ~Runner()
    {
        world_.onOpened = nullptr;
        world_.onClosing = nullptr;
        world_.onApplied = nullptr;
        world_.onBroken = nullptr;
        world_.onSent = nullptr;
        world_.onRead = nullptr;
        world_.onLost = nullptr;
        world_.loop.afterEach = nullptr;
        driver_.reset();
        other_.reset();
        dying_.reset();
        resetModMain();
        world_.makeConfigView = nullptr;
        setLogSink(nullptr, true);
    }

    Outcome play()
    {
        for (step_ = 0; step_ < scenario_.actions.size() && outcome_.ok; ++step_) {
            perform(scenario_.actions[step_]);
            afterStep();
        }
        if (outcome_.ok) {
            // The host stops its show and lets the line drain: now the
            // interface must hold what the host last asked for.
            showPeriod_ = 0;
            ++showGeneration_;
            wait(Settle);
            // Nothing waits for good: a line that drained took everything.
            const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
            if (link && link->portOpen() && link->pendingCommands() > 0) {
                fail("stuck", std::to_string(link->pendingCommands()) +
                                  " commands still wait in the link long after the line went quiet");
            }
            checkQuiet("end");
            checkSessions(true);
            settleStream();
            const std::shared_ptr<HWInterface> current = modMain().CurrentHardware;
            ledger_.checkAccounted(current ? current->waitingInput() : 0, world_.loop.now());
        }
        outcome_.events = world_.loop.eventsRun();
        return outcome_;
    }

private:
    // --- failures -------------------------------------------------------------
    void fail(const std::string& kind, const std::string& what)
    {
        if (!outcome_.ok) {
            return;
        }
        outcome_.ok = false;
        outcome_.kind = kind;
        outcome_.step = step_;
        std::ostringstream text;
        text << "at " << world_.loop.now() / 1000.0 << " ms, after step " << step_ << ": " << what;
        outcome_.failure = text.str();
        world_.loop.stop();
    }

    // --- the host's calls -------------------------------------------------------
    template <class Call>
    void call(const char* name, Call&& what)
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

    bool haveDriver() const { return driver_ != nullptr; }
    // Whether the host calls the object whose init was the newest: the one
    // that owns the interface, whose calls the expectations follow.
    bool isOwner() const { return driver_ && driver_.get() == owner_; }
    // Whether the object the host calls has been inited: an older object
    // that a newer init took the interface from.
    // The host calls such an object only while a newer one owns the
    // interface, and inits an object before it calls it.
    bool olderInUse() const { return driver_ && inited_.contains(driver_.get()) && owner_ != nullptr; }

    std::size_t ownerWaiting() const
    {
        const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
        return link ? link->waitingInput() : 0;
    }

    // The host makes an object (CreateObject), with the helper it passes.
    void newObject()
    {
        helper_ = std::make_shared<Helper>();
        const Helper* helper = helper_.get();
        helper_->onValue = [this, helper](int channel, int value) { dmxInHandled(channel, value, helper); };
        driver_ = std::make_unique<clsOutputDriver>();
    }

    // What the owner holds: an older object's calls must leave it alone.
    // (Addresses only: the snapshot keeps nothing alive.)
    struct OwnerState {
        const HWInterface* link = nullptr;
        const HostHelper* helper = nullptr;
        bool open = false;
    };
    OwnerState ownerState() const
    {
        return {modMain().CurrentHardware.get(), modMain().PluginHelper.get(), portOpen()};
    }
    void checkOwnerKept(const OwnerState& before, const char* what)
    {
        if (owner_ == nullptr) {
            return;
        }
        const OwnerState now = ownerState();
        if (now.link != before.link || now.helper != before.helper) {
            fail("two-objects", std::string(what) +
                                    " of the older object took the newer one's link or helper out of the shared state");
        } else if (before.open && !now.open) {
            fail("two-objects", std::string(what) + " of the older object closed the port the newer one uses");
        }
    }
    bool portOpen() const { return world_.serial != nullptr && world_.serial->portOpen(); }
    int port() const { return world_.serial != nullptr ? world_.serial->commPort() : 0; }
    Device::Session* session()
    {
        if (!portOpen()) {
            return nullptr;
        }
        auto& sessions = world_.device(port()).sessions;
        return sessions.empty() ? nullptr : &sessions.back();
    }
    SessionBook& book() { return books_[{port(), world_.device(port()).sessions.size() - 1}]; }

    void statesIssued(int count)
    {
        if (portOpen()) {
            book().issued += count;
        }
    }

    // The interface is told to forget its universe: what the host set
    // before no longer needs to reach it.
    void resetPoint()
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

    void hostSet(int channel, int value)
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
            if (v != clamped) {
                fail("clamp", "SetChannel wrote back " + std::to_string(v) + " for " + std::to_string(value));
            }
        });
    }

    void hostEnable()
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

    void hostDisable()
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

    void hostTerm()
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

    void hostInit(const Action& a)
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

    void hostRelease()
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
    void replaceObject()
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
    void releaseIfIdle()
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

    void configure(const Action& a)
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
    void portChosen()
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

    class ViewWithHooks : public SimConfigView {
    public:
        ViewWithHooks(Runner& runner, const Action& a)
            : SimConfigView(runner.world_, a.a * Ms, clicksFor(a)),
              runner_(runner)
        {}
        void showModal() override
        {
            if (selectedEntry("cmbCOM") >= 0) {
                runner_.portChosen();  // the load step picked the port
            }
            SimConfigView::showModal();
        }

        // Another port: the link closes the one it had (open or lost), and
        // what waited to be decoded goes with it.
        void beforeClick(const std::string& control) override
        {
            const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
            if (control == "cmbCOM" && link && selectedEntry("cmbCOM") + 1 != link->ComPort()) {
                runner_.ledger_.portClosed(runner_.world_.loop.now(), link->waitingInput());
            }
        }

        void afterClick(const std::string& control) override
        {
            if (control == "cmbCOM") {
                runner_.portChosen();
            }
        }

        // The labels show the texts modMain has: the interface's last word.
        void setText(std::string_view control, const std::string& text) override
        {
            SimConfigView::setText(control, text);
            if (control == "lblRefreshRate" && runner_.world_.config.checkReadouts && runner_.inputDecoded()) {
                runner_.ledger_.checkReadouts({this->text("lblInterfaceVersion"), this->text("lblLastStartCode"),
                                               this->text("lblHighestChannel"), this->text("lblRefreshRate")},
                                              "the dialog");
            }
        }

    protected:
        static std::vector<Click> clicksFor(const Action& a)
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

    private:
        Runner& runner_;
    };
    friend class ViewWithHooks;

    // --- the world's side -------------------------------------------------------
    void portOpened(int)
    {
        // A fresh stream: the ledger sees whether it begins inside a message.
        ledger_.portOpened();
        if (world_.currentCall.empty() && owner_ != nullptr && initialised_ &&
            owner_->Hardware() == modMain().CurrentHardware) {
            // The link's watch opened a port that had been lost: what Enable
            // sends goes out again (Reset and the switches), then the host's
            // values.
            statesIssued(3);
            expectTx_ = modMain().DMXOutActive;
            expectRx_ = modMain().DMXInActive;
            SessionBook& b = book();
            for (int channel = FirstChannel; channel <= LastChannel; ++channel) {
                if (const int v = want_[static_cast<std::size_t>(channel - 1)]; v >= 0) {
                    b.values[static_cast<std::size_t>(channel)].push_back({v, b.issued, ++world_.sequence});
                }
            }
        }
    }

    void portClosing(int)
    {
        const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
        ledger_.portClosed(world_.loop.now(), link ? link->waitingInput() : 0);
        if (link && link->ComControl() == world_.serial && link->pendingCommands() > 0) {
            fail("close-drops", "the port closes (" + world_.currentCall + ") with " +
                                    std::to_string(link->pendingCommands()) + " commands still waiting in the link");
        }
    }

    void dmxInHandled(int channel, int value, const Helper* via)
    {
        if (via != ownerHelper_) {
            fail("two-objects", "DMX-In reached the helper of an object that does not own the interface");
        }
        if (channel < FirstChannel || channel > LastChannel || value < 0 || value > 255) {
            fail("dmx-in", "a DMX-In value outside the ranges reached the host");
        }
        if (trace_) {
            std::fprintf(stderr, "%9.3f ms  host gets DMX-In %d = %d\n", static_cast<double>(world_.loop.now()) / 1000,
                         channel, value);
        }
        ledger_.handed(channel, value);
        const HandlerAct act = handlerAct_;
        handlerAct_ = HandlerAct::Nothing;
        switch (act) {
        case HandlerAct::Nothing:
        case HandlerAct::Count: break;
        case HandlerAct::Set: hostSet(channel, value); break;
        case HandlerAct::Enable: hostEnable(); break;
        case HandlerAct::Disable: hostDisable(); break;
        case HandlerAct::Term: hostTerm(); break;
        case HandlerAct::Release: hostRelease(); break;
        case HandlerAct::Replace: replaceObject(); break;
        }
    }

    // Checks each applied command against the host's calls.
    // The newest value of each channel the host set before its state
    // command number `before` (or ever, for 0) must be on the wire, in a
    // write made after it was set. Older values may have been replaced by
    // it while they waited.
    const char* missingValue(SessionBook& b, int before, int& channelOut, int& valueOut)
    {
        for (int channel = FirstChannel; channel <= LastChannel; ++channel) {
            std::vector<BookedValue>& values = b.values[static_cast<std::size_t>(channel)];
            auto newest = values.end();
            for (auto it = values.begin(); it != values.end(); ++it) {
                if (before == 0 || it->statesBefore < before) {
                    newest = it;
                }
            }
            if (newest == values.end()) {
                continue;
            }
            if (!newest->obsolete) {
                const auto& wire = b.lastOnWire[static_cast<std::size_t>(channel)];
                if (wire.first != newest->value || wire.second < newest->set) {
                    channelOut = channel;
                    valueOut = newest->value;
                    return "missing";
                }
            }
            values.erase(values.begin(), newest);
        }
        return nullptr;
    }

    // Checks each applied command against the host's calls.
    void applied(int port, std::size_t sessionIndex, std::uint64_t written, const std::vector<std::uint8_t>& command)
    {
        SessionBook& b = books_[{port, sessionIndex}];
        if (trace_) {
            std::fprintf(stderr, "%9.3f ms  COM%d/%zu  <-", static_cast<double>(world_.loop.now()) / 1000, port,
                         sessionIndex);
            for (const std::uint8_t byte : command) {
                std::fprintf(stderr, " %02X", byte);
            }
            std::fprintf(stderr, "   (states %d of %d)\n", b.applied + (isStateCommand(command[0]) ? 1 : 0), b.issued);
        }
        const std::uint8_t code = command[0];
        if (isStateCommand(code)) {
            ++b.applied;
            int channel = 0;
            int value = 0;
            if (missingValue(b, b.applied, channel, value) != nullptr) {
                fail("order", "state command " + std::to_string(code) + " reached the interface before channel " +
                                  std::to_string(channel) + " = " + std::to_string(value) +
                                  ", which the host set before it");
            }
            return;
        }
        if (code != SetChannelValue && code != SetChannelValue + 1) {
            return;
        }
        const int channel = (code == SetChannelValue ? 0 : ChannelsPerHalf) + command[1] + FirstChannel;
        const int value = command[2];
        b.lastOnWire[static_cast<std::size_t>(channel)] = {value, written};
        latency_.applied(port, sessionIndex, channel, written);
        const std::vector<BookedValue>& booked = b.values[static_cast<std::size_t>(channel)];
        if (booked.empty()) {
            return;  // sent again (after a reopen, or once after the cache was cleared)
        }
        bool allowed = false;
        bool early = false;
        for (const BookedValue& v : booked) {
            if (v.value == value) {
                (v.statesBefore <= b.applied ? allowed : early) = true;
            }
        }
        if (early && !allowed) {
            fail("order", "channel " + std::to_string(channel) + " = " + std::to_string(value) +
                              " reached the interface before a state command the host made before it");
        }
    }

    // --- invariants -----------------------------------------------------------
    void afterEvent()
    {
        if (world_.loop.eventsRun() > MaxEvents) {
            fail("spin", "the plugin keeps the loop busy without end");
        }
        if (const std::shared_ptr<HWInterface> link = modMain().CurrentHardware) {
            // One universe between two state commands at most: those waiting
            // (issued and not yet applied, the host's count) allow one more.
            std::size_t bound = PendingBound;
            if (world_.serial != nullptr && !world_.device(port()).sessions.empty()) {
                // The last session of the port, open or cut under the link.
                const SessionBook& b = book();
                bound += static_cast<std::size_t>(std::max(0, b.issued - b.applied)) * 3 * LastChannel;
            }
            if (link->pendingBytes() > bound) {
                fail("bound", std::to_string(link->pendingBytes()) + " bytes wait in the link");
            }
            if (link->waitingInput() > Decoder::MaxWaitingBytes) {
                fail("bound", std::to_string(link->waitingInput()) + " bytes of input wait");
            }
        }
        const std::shared_ptr<HWInterface> owned = owner_ != nullptr && initialised_ ? owner_->Hardware() : nullptr;
        ledger_.checkOverrunNoted(world_.loop.now(), owned && owned == modMain().CurrentHardware);
        lookAtPort();
        releaseIfIdle();
    }

    // After every event and step, and whenever a port comes back: the
    // world may go quiet for long while a port stays closed.
    void lookAtPort()
    {
        if (world_.serial != nullptr) {
            const Device& device = world_.device(port());
            liveness_.look(world_.loop.now(), port(), device.present && device.openable, portOpen());
        }
    }

    void wait(Time t)
    {
        const Time target = world_.loop.now() + t;
        const Time blocked = hostBlocked_;
        runUntil(target);
        // Time the host's own calls took from its events (a Disable in its
        // DMX-In handler waits for the line) is the host's, not the plugin's.
        const Time late = world_.loop.now() - target - (hostBlocked_ - blocked);
        lookAtPort();
        if (late > HostTurn) {
            fail("host-turn", "the host's loop had no turn for " + std::to_string(late / Ms) + " ms");
        }
    }

    void runUntil(Time target)
    {
        world_.loop.runUntil(target);
        world_.advance();
    }

    // The interface must hold the host's state once everything has reached it.
    void checkQuiet(const char* when)
    {
        checkReadouts(when);
        if (!enabled_ || dialogOpen_ > 0 || owner_ == nullptr || !initialised_ || !portOpen() || callDepth_ > 0) {
            return;
        }
        const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
        if (!link || link != owner_->Hardware() || link->pendingCommands() > 0) {
            return;
        }
        world_.advance();
        const auto line = world_.toDevice.find(port());
        if (line != world_.toDevice.end() && !line->second.bytes.empty()) {
            return;
        }
        const Device& device = world_.device(port());
        if (!device.partial.empty()) {
            return;
        }
        for (int channel = FirstChannel; channel <= LastChannel; ++channel) {
            const auto index = static_cast<std::size_t>(channel - 1);
            const int expected = want_[index] < 0 ? 0 : want_[index];
            if (device.universe[index] != expected) {
                fail("state", std::string(when) + ": the interface holds " + std::to_string(device.universe[index]) +
                                  " on channel " + std::to_string(channel) + ", the host's newest value is " +
                                  std::to_string(expected));
                return;
            }
            if (link->lastValueKnown(channel) && link->lastValue(channel) != device.universe[index]) {
                fail("last-values", std::string(when) + ": LastValues says channel " + std::to_string(channel) +
                                        " is at " + std::to_string(link->lastValue(channel)) +
                                        ", the interface holds " + std::to_string(device.universe[index]));
                return;
            }
        }
        if (device.tx != expectTx_ || device.rx != expectRx_) {
            fail("switches", std::string(when) + ": the interface has Tx " + (device.tx ? "on" : "off") + ", Rx " +
                                 (device.rx ? "on" : "off") + "; the host last asked for Tx " +
                                 (expectTx_ ? "on" : "off") + ", Rx " + (expectRx_ ? "on" : "off"));
        }
    }

    // Whether everything the plugin read has been decoded by the owner's link
    // (so the texts it shows follow from what the interfaces said).
    bool inputDecoded()
    {
        if (owner_ == nullptr || !initialised_) {
            return false;
        }
        const std::shared_ptr<HWInterface> link = owner_->Hardware();
        if (!link || link != modMain().CurrentHardware || link->waitingInput() > 0 || link->decodingInput()) {
            return false;
        }
        return world_.serial == nullptr || world_.serial->unread() == 0;
    }

    void checkReadouts(const char* when)
    {
        if (!world_.config.checkReadouts || !inputDecoded()) {
            return;
        }
        const ModMain& state = modMain();
        ledger_.checkReadouts(
            {state.InterfaceVersionText, state.LastStartCodeText, state.HighestChannelText, state.RefreshRateText},
            std::string("modMain (") + when + ")");
    }

    // Sessions that are over and whose bytes have all arrived.
    void checkSessions(bool end)
    {
        for (auto& [port, device] : world_.devices) {
            for (std::size_t i = 0; i < device.sessions.size(); ++i) {
                Device::Session& s = device.sessions[i];
                SessionBook& b = books_[{port, i}];
                if (b.checked || s.closedBy.empty() || s.cut || s.bytesUnapplied > 0) {
                    continue;
                }
                b.checked = true;
                if (s.closedBy == "Disable") {
                    const auto& c = s.commands;
                    if (c.size() < 2 || c[c.size() - 2] != std::vector<std::uint8_t>{DisableTx} ||
                        c.back() != std::vector<std::uint8_t>{DisableRx}) {
                        fail("disable",
                             "a session of COM" + std::to_string(port) + " closed by Disable does not end with 46 66");
                        return;
                    }
                }
                int channel = 0;
                int value = 0;
                if (missingValue(b, 0, channel, value) != nullptr) {
                    fail("lost", "channel " + std::to_string(channel) + " = " + std::to_string(value) +
                                     ", set while COM" + std::to_string(port) + " was open, never reached it (" +
                                     s.closedBy + " closed it)");
                    return;
                }
            }
        }
        static_cast<void>(end);
    }

    void afterStep()
    {
        lookAtPort();
        checkQuiet("after the step");
        checkSessions(false);
    }

    // --- one step ---------------------------------------------------------------
    void perform(const Action& a)
    {
        switch (a.op) {
        case Op::Wait: wait(a.a * Ms); break;
        case Op::Create:
            // A new object, before the host lets go of the one it has.
            if (!other_) {
                other_ = std::move(driver_);
                otherHelper_ = std::move(helper_);
                newObject();
            }
            break;
        case Op::Swap:
            std::swap(driver_, other_);
            std::swap(helper_, otherHelper_);
            break;
        case Op::Init: hostInit(a); break;
        case Op::Enable: hostEnable(); break;
        case Op::Disable: hostDisable(); break;
        case Op::Term: hostTerm(); break;
        case Op::Release: hostRelease(); break;
        case Op::Set: hostSet(a.a, a.b); break;
        case Op::Burst:
            for (int i = 0; i < a.b; ++i) {
                hostSet((a.a - 1 + i) % LastChannel + 1, (a.c * 7 + i * 13) % 256);
            }
            break;
        case Op::Show: startShow(a); break;
        case Op::Configure: configure(a); break;
        case Op::DmxIn: interfaceSends({a.a}, a.b, 1, false); break;
        case Op::Flood: {
            const int messages = static_cast<int>(static_cast<double>(a.a) * (BaudRate / 10) / 1000 / 3);
            interfaceSends({}, a.a, messages, a.b != 0);
            break;
        }
        case Op::Yank: yank(a); break;
        case Op::Unplug: unplug(a.a); break;
        case Op::Replug: {
            Device& d = world_.device(a.a);
            if (!d.present) {
                d.present = true;
                d.powerUp();
            }
            lookAtPort();
            break;
        }
        case Op::BlockOpen:
            world_.device(a.a).openable = a.b == 0;
            lookAtPort();
            break;
        case Op::FailWrite:
            if (world_.serial != nullptr && portOpen()) {
                cut(port());
                world_.serial->writeFails("the device is gone");
            }
            break;
        case Op::OnDmxIn: handlerAct_ = static_cast<HandlerAct>(a.a); break;
        }
    }

    void interfaceSends(std::vector<int> channels, int seed, int messages, bool codes)
    {
        if (!portOpen()) {
            return;
        }
        Device& device = world_.device(port());
        if (!device.rx) {
            return;
        }
        settleStream();
        for (int i = 0; i < messages; ++i) {
            const int channel = channels.empty() ? floodChannel(seed, i, codes) : channels[0];
            const auto value = static_cast<std::uint8_t>(channels.empty() ? floodValue(seed, i, codes) : seed);
            device.inSeen = true;
            device.highestIn = std::max(device.highestIn, channel);
            world_.deviceSends(port(), {static_cast<std::uint8_t>(codeForChannel(msg::DMXValueLow, channel)),
                                        addressByte(channel), value});
        }
    }

    // A flood's values: all channels and values in turn, or (`codes`) value
    // and address bytes that are the interface's message codes, so a decoder
    // one byte out of step reads them as messages.
    static int floodChannel(int seed, int i, bool codes)
    {
        if (!codes) {
            return (seed * 31 + i) % LastChannel + 1;
        }
        const std::uint8_t address = messageCode(seed + i * 3);
        return ((seed + i) % 2) * ChannelsPerHalf + address + FirstChannel;
    }
    static int floodValue(int seed, int i, bool codes)
    {
        return codes && (i % 4) != 3 ? messageCode(seed * 7 + i * 5) : (seed + i * 7) % 256;
    }
    static std::uint8_t messageCode(int n)
    {
        return ResponseCodes[static_cast<std::size_t>(n) % ResponseCodes.size()].code;  // the last is 0x00
    }

    // Once the line is quiet and the link has decoded all it took in, back
    // at a message's first byte, a stream joined mid-message is in step.
    void settleStream()
    {
        if (!ledger_.midStream()) {
            return;
        }
        for (const auto& [p, line] : world_.toPlugin) {
            if (!line.bytes.empty()) {
                return;
            }
        }
        const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
        if (!link || (world_.serial != nullptr && world_.serial->unread() > 0)) {
            return;
        }
        if (link->waitingInput() == 0 && !link->decodingInput() && link->ProcessingMode() == DecoderState::WaitCode) {
            ledger_.streamSettled();
        }
    }

    // A value set while nothing waits and the line is free goes out at
    // once: it is on the wire within its three byte times and a little.
    void expectOnWireSoon(int channel, int value)
    {
        const std::shared_ptr<HWInterface> link = driver_->Hardware();
        if (!link || link != modMain().CurrentHardware || link->pendingCommands() > 0 || session() == nullptr) {
            return;
        }
        world_.advance();
        const auto line = world_.toDevice.find(port());
        if ((line != world_.toDevice.end() && !line->second.bytes.empty()) || !world_.device(port()).partial.empty()) {
            return;
        }
        const Time deadline = world_.loop.now() + 3 * world_.byteTime() + LatencySlack;
        const std::size_t index = world_.device(port()).sessions.size() - 1;
        latency_.expect(port(), index, channel, value, world_.sequence, deadline);
        world_.loop.at(deadline, [this] {
            world_.advance();  // the line's bytes due by now are in
            latency_.check(world_.loop.now(), [this](int p, std::size_t sessionIndex) {
                const auto& sessions = world_.device(p).sessions;
                return sessionIndex + 1 == sessions.size() && sessions.back().closedBy.empty() && !sessions.back().cut;
            });
        });
    }

    void cut(int p)
    {
        Device& device = world_.device(p);
        if (!device.sessions.empty() && device.sessions.back().closedBy.empty()) {
            device.sessions.back().cut = true;
            device.sessions.back().closedBy = "cable";
        }
        world_.cutLine(p);
        device.partial.clear();
        for (auto& s : device.sessions) {
            if (s.bytesUnapplied > 0) {
                s.cut = true;
                s.bytesUnapplied = 0;
            }
        }
    }

    // The cable of the port in use goes `a` times, out for `b` ms each time
    // and in for `c` ms (longer than the port watch's interval, so each time
    // the port is open again before it goes once more).
    void yank(const Action& a)
    {
        const int p = world_.serial != nullptr ? world_.serial->commPort() : 1;
        for (int i = 0; i < a.a && outcome_.ok; ++i) {
            unplug(p);
            wait(a.b * Ms);
            perform({Op::Replug, p});
            wait(a.c * Ms);
        }
    }

    void unplug(int p)
    {
        Device& device = world_.device(p);
        if (!device.present) {
            return;
        }
        device.present = false;
        cut(p);
        if (world_.serial != nullptr && world_.serial->commPort() == p) {
            world_.serial->lineCut("device unplugged");
        }
    }

    void startShow(const Action& a)
    {
        showPeriod_ = a.a;
        showChannels_ = a.b;
        showSeed_ = static_cast<std::uint32_t>(a.c);
        const std::uint64_t generation = ++showGeneration_;
        if (showPeriod_ > 0) {
            scheduleShow(generation);
        }
    }

    // The host's own frame timer: it runs in whatever loop turns, nested
    // ones included, as a host's timers do.
    void scheduleShow(std::uint64_t generation)
    {
        world_.loop.at(world_.loop.now() + showPeriod_ * Ms, [this, generation] {
            if (generation != showGeneration_ || showPeriod_ == 0 || !outcome_.ok) {
                return;
            }
            for (int i = 0; i < showChannels_; ++i) {
                showSeed_ = showSeed_ * 1103515245u + 12345u;
                hostSet(static_cast<int>((showSeed_ >> 8) % LastChannel) + 1,
                        static_cast<int>((showSeed_ >> 20) % 256));
            }
            scheduleShow(generation);
        });
    }

    const Scenario& scenario_;
    // QUILLON_SIM_TRACE=1: every host call and every command the interface
    // applies, on standard error.
    bool trace_ = std::getenv("QUILLON_SIM_TRACE") != nullptr;
    World world_;
    Outcome outcome_;
    std::size_t step_ = 0;
    // The object the host calls now and its helper; the host's other object
    // (it made a new one before letting go of this one); one let go of,
    // which goes once idle.
    std::shared_ptr<Helper> helper_;
    std::unique_ptr<clsOutputDriver> driver_;
    std::shared_ptr<Helper> otherHelper_;
    std::unique_ptr<clsOutputDriver> other_;
    std::shared_ptr<Helper> dyingHelper_;
    std::unique_ptr<clsOutputDriver> dying_;
    bool dyingWasOwner_ = false;
    // The object whose init was the newest, while it lives and is not
    // terminated, and its helper.
    const clsOutputDriver* owner_ = nullptr;
    std::set<const clsOutputDriver*> inited_;
    const Helper* ownerHelper_ = nullptr;
    Action dialog_;
    int dialogOpen_ = 0;
    int callDepth_ = 0;
    Time hostBlocked_ = 0;  // time the host's calls took, all told
    bool initialised_ = false;
    bool enabled_ = false;
    bool expectTx_ = false;
    bool expectRx_ = false;
    HandlerAct handlerAct_ = HandlerAct::Nothing;
    InputLedger ledger_{[this](const std::string& kind, const std::string& what) { fail(kind, what); }};
    LatencyWatch latency_{[this](const std::string& kind, const std::string& what) { fail(kind, what); }};
    PortLiveness liveness_{[this](const std::string& kind, const std::string& what) { fail(kind, what); }};
    std::array<std::int16_t, LastChannel> want_ = [] {
        std::array<std::int16_t, LastChannel> none{};
        none.fill(-1);
        return none;
    }();
    std::map<std::pair<int, std::size_t>, SessionBook> books_;
    int showPeriod_ = 0;
    int showChannels_ = 0;
    std::uint32_t showSeed_ = 0;
    std::uint64_t showGeneration_ = 0;
};

}  // namespace

Outcome run(const Scenario& scenario)
{
    Runner runner(scenario);
    return runner.play();
}

Scenario shorten(const Scenario& scenario, const Outcome& outcome, int maxRuns)
{
    Scenario best = scenario;
    best.actions.resize(std::min(best.actions.size(), outcome.step + 1));
    int runs = 0;
    for (std::size_t chunk = std::max<std::size_t>(best.actions.size() / 2, 1); chunk >= 1 && runs < maxRuns;
         chunk /= 2) {
        for (std::size_t start = 0; start < best.actions.size() && runs < maxRuns;) {
            Scenario trial = best;
            const std::size_t end = std::min(start + chunk, trial.actions.size());
            trial.actions.erase(trial.actions.begin() + static_cast<std::ptrdiff_t>(start),
                                trial.actions.begin() + static_cast<std::ptrdiff_t>(end));
            ++runs;
            const Outcome again = run(trial);
            if (!again.ok && again.kind == outcome.kind) {
                best = std::move(trial);
            } else {
                start += chunk;
            }
        }
        if (chunk == 1) {
            break;
        }
    }
    return best;
}

}  // namespace quillon::sim
