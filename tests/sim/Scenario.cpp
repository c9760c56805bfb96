#include "sim/Scenario.h"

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
    case Op::Create: out << "create"; break;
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
    case Op::Flood: out << "interface floods DMX-In for " << a << " ms"; break;
    case Op::Unplug: out << "unplug COM" << a; break;
    case Op::Replug: out << "plug COM" << a << " back"; break;
    case Op::BlockOpen:
        out << (b != 0 ? "COM" + std::to_string(a) + " refuses to open" : "COM" + std::to_string(a) + " opens again");
        break;
    case Op::FailWrite: out << "a write fails"; break;
    case Op::OnDmxIn: {
        static const char* const acts[] = {"nothing", "SetChannel", "Enable", "Disable", "Term", "release"};
        out << "next DMX-In handler does: " << acts[std::clamp(a, 0, 5)];
        break;
    }
    }
    return out.str();
}

std::string Scenario::text() const
{
    std::ostringstream out;
    out << "line at " << config.lineRate * 100 << "%, driver takes " << config.driverBytes << " bytes"
        << (config.driverReports ? "" : " (reports none)") << ", boxes open " << config.boxTime / 1000.0
        << " ms, timers at least " << config.timerFloor / 1000 << " ms, log line " << config.logCost << " us"
        << (config.acknowledges ? ", every command answered" : "") << "\n";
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

    // Most runs start as a host does.
    if (choose.pick(0, 7) != 0) {
        s.actions.push_back({Op::Init, choose.pick(0, 4), choose.pick(0, 1), choose.pick(0, 1)});
        s.actions.push_back({Op::Enable});
    }
    const int count = choose.pick(limits.maxActions / 4, limits.maxActions);
    for (int i = 0; i < count && !choose.exhausted(); ++i) {
        Action a;
        const int roll = choose.pick(0, 99);
        if (roll < 22) {
            a = {Op::Wait, choose.pick(0, 3) == 0 ? choose.pick(0, limits.maxWaitMs) : choose.pick(0, 40)};
        } else if (roll < 34) {
            a = {Op::Set, choose.pick(-1, 514), choose.pick(-5, 300)};
        } else if (roll < 42) {
            a = {Op::Burst, choose.pick(1, 512), choose.pick(1, 512), choose.pick(0, 1000)};
        } else if (roll < 47) {
            a = {Op::Show, choose.pick(0, 3) == 0 ? 0 : choose.pick(limits.minShowPeriodMs, 50),
                 choose.pick(1, limits.maxShowChannels), choose.pick(0, 1000)};
        } else if (roll < 53) {
            a = {Op::Configure, choose.pick(50, 600), choose.pick(0, 4), choose.pick(0, 300), choose.pick(0, 3)};
        } else if (roll < 57) {
            a = {Op::Enable};
        } else if (roll < 61) {
            a = {Op::Disable};
        } else if (roll < 63) {
            a = {Op::Term};
        } else if (roll < 66) {
            a = {Op::Init, choose.pick(0, 4), choose.pick(0, 1), choose.pick(0, 1)};
        } else if (roll < 67) {
            a = {Op::Release};
        } else if (roll < 68) {
            a = {Op::Create};
        } else if (roll < 73) {
            a = {Op::DmxIn, choose.pick(1, 512), choose.pick(0, 255)};
        } else if (roll < 76) {
            a = {Op::Flood, choose.pick(10, limits.maxFloodMs)};
        } else if (roll < 80) {
            a = {Op::Unplug, choose.pick(1, 3)};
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
        setLogSink([this](int, const std::string&) { world_.loop.spend(world_.config.logCost); }, false);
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
        installConfigDialog([this]() -> std::unique_ptr<dialog::ConfigView> {
            auto view = std::make_unique<ViewWithHooks>(*this, dialog_);
            return view;
        });
        helper_ = std::make_shared<Helper>();
        helper_->onValue = [this](int channel, int value) { dmxInHandled(channel, value); };
        driver_ = std::make_unique<clsOutputDriver>();
    }

    ~Runner()
    {
        world_.onOpened = nullptr;
        world_.onClosing = nullptr;
        world_.onApplied = nullptr;
        world_.loop.afterEach = nullptr;
        driver_.reset();
        resetModMain();
        setShowConfigDialog(nullptr);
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
        ++callDepth_;
        try {
            what();
        } catch (const PlatformError&) {
            // A call the plugin refuses (before init): the host's error.
        }
        --callDepth_;
        world_.currentCall = saved;
        releaseIfIdle();
    }

    bool haveDriver() const { return driver_ && !releasing_; }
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
        if (!haveDriver() || !initialised_) {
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
        call("Enable", [&] { driver_->Enable(); });
        if (!initialised_) {
            return;
        }
        enabled_ = true;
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
        if (initialised_) {
            statesIssued(2);
            enabled_ = false;
        }
        call("Disable", [&] { driver_->Disable(); });
    }

    void hostTerm()
    {
        if (!haveDriver()) {
            return;
        }
        enabled_ = false;
        call("Term", [&] { driver_->Term(); });
        initialised_ = false;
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
        call("init", [&] { driver_->init("Velomar", "Quillon.so", helper_); });
        initialised_ = true;
        want_.fill(-1);
    }

    void hostRelease()
    {
        if (!haveDriver()) {
            return;
        }
        enabled_ = false;
        initialised_ = false;
        releasing_ = true;
        releaseIfIdle();
    }

    // What the component does with a released object: it goes once no call
    // into it and no plugin event is on the stack, and the plugin-wide state
    // with it.
    void releaseIfIdle()
    {
        if (!releasing_ || callDepth_ > 0 || eventDepth() > 0) {
            return;
        }
        releasing_ = false;
        const std::string saved = world_.currentCall;
        world_.currentCall = "release";
        driver_.reset();
        resetModMain();
        world_.currentCall = saved;
    }

    void configure(const Action& a)
    {
        if (!haveDriver()) {
            return;
        }
        dialog_ = a;
        ++dialogOpen_;
        call("Configure", [&] { driver_->Configure(); });
        --dialogOpen_;
        if (initialised_ && portOpen() && driver_ && driver_->Hardware()) {
            statesIssued(2);
            expectTx_ = modMain().DMXOutActive;
            expectRx_ = modMain().DMXInActive;
        }
    }

    // The dialog sent NoOperation, Reset and QueryVersion on the port it
    // now has (if that port is open).
    void portChosen()
    {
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

        void afterClick(const std::string& control) override
        {
            if (control == "cmbCOM") {
                runner_.portChosen();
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
    void portOpened(int port)
    {
        // The interface was still sending when the port opened: the port
        // takes its bytes from wherever they are, maybe inside a message.
        // The protocol has no frame to find the next one by, so what is
        // decoded of them is not checked, until the line is quiet again.
        if (!world_.toPlugin[port].bytes.empty()) {
            dmxInJoinedMidStream_ = true;
        }
        if (world_.currentCall.empty() && haveDriver() && initialised_ &&
            driver_->Hardware() == modMain().CurrentHardware) {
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
        if (link && link->ComControl() == world_.serial && link->pendingCommands() > 0) {
            fail("close-drops", "the port closes (" + world_.currentCall + ") with " +
                                    std::to_string(link->pendingCommands()) + " commands still waiting in the link");
        }
    }

    void dmxInHandled(int channel, int value)
    {
        if (channel < FirstChannel || channel > LastChannel || value < 0 || value > 255) {
            fail("dmx-in", "a DMX-In value outside the ranges reached the host");
        }
        checkDmxInOrder(channel, value);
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
        }
    }

    // What the host is handed is what the interface sent, in its order:
    // values may be lost (a cable, an overrun), never invented or swapped.
    void checkDmxInOrder(int channel, int value)
    {
        if (dmxInJoinedMidStream_) {
            return;  // see portOpened
        }
        const auto from = dmxInSent_.begin() + static_cast<std::ptrdiff_t>(dmxInHandled_);
        const auto sent = std::find(from, dmxInSent_.end(), std::pair<int, int>{channel, value});
        if (sent == dmxInSent_.end()) {
            fail("dmx-in-order", "DMX-In " + std::to_string(channel) + " = " + std::to_string(value) +
                                     " reached the host, which the interface did not send after the value before it");
            return;
        }
        dmxInHandled_ = static_cast<std::size_t>(sent - dmxInSent_.begin()) + 1;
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
        releaseIfIdle();
    }

    void wait(Time t)
    {
        const Time target = world_.loop.now() + t;
        runUntil(target);
        if (world_.loop.now() > target + HostTurn) {
            fail("host-turn",
                 "the host's loop had no turn for " + std::to_string((world_.loop.now() - target) / Ms) + " ms");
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
        if (!enabled_ || dialogOpen_ > 0 || !driver_ || !initialised_ || !portOpen() || callDepth_ > 0) {
            return;
        }
        const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
        if (!link || link != driver_->Hardware() || link->pendingCommands() > 0) {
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
        checkQuiet("after the step");
        checkSessions(false);
    }

    // --- one step ---------------------------------------------------------------
    void perform(const Action& a)
    {
        switch (a.op) {
        case Op::Wait: wait(a.a * Ms); break;
        case Op::Create:
            if (!driver_ && !releasing_) {
                driver_ = std::make_unique<clsOutputDriver>();
            }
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
        case Op::DmxIn: interfaceSends({a.a}, a.b, 1); break;
        case Op::Flood: {
            const int messages = static_cast<int>(static_cast<double>(a.a) * (BaudRate / 10) / 1000 / 3);
            interfaceSends({}, a.a, messages);
            break;
        }
        case Op::Unplug: unplug(a.a); break;
        case Op::Replug: {
            Device& d = world_.device(a.a);
            if (!d.present) {
                d.present = true;
                d.powerUp();
            }
            break;
        }
        case Op::BlockOpen: world_.device(a.a).openable = a.b == 0; break;
        case Op::FailWrite:
            if (world_.serial != nullptr && portOpen()) {
                cut(port());
                world_.serial->writeFails("the device is gone");
            }
            break;
        case Op::OnDmxIn: handlerAct_ = static_cast<HandlerAct>(a.a); break;
        }
    }

    void interfaceSends(std::vector<int> channels, int seed, int messages)
    {
        if (!portOpen()) {
            return;
        }
        Device& device = world_.device(port());
        if (!device.rx) {
            return;
        }
        if (dmxInJoinedMidStream_ && world_.toPlugin[port()].bytes.empty()) {
            // The line was quiet: once the link has decoded what it took
            // in and waits for a message's first byte, what comes next is
            // read from its beginning.
            const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
            if (link && link->waitingInput() == 0 && link->ProcessingMode() == DecoderState::WaitCode) {
                dmxInJoinedMidStream_ = false;
            }
        }
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < messages; ++i) {
            const int channel = channels.empty() ? (seed * 31 + i) % LastChannel + 1 : channels[0];
            const auto value = static_cast<std::uint8_t>(channels.empty() ? (seed + i * 7) % 256 : seed);
            bytes.push_back(static_cast<std::uint8_t>(codeForChannel(msg::DMXValueLow, channel)));
            bytes.push_back(addressByte(channel));
            bytes.push_back(value);
            dmxInSent_.emplace_back(channel, value);
        }
        world_.deviceSends(port(), bytes);
    }

    void cut(int p)
    {
        Device& device = world_.device(p);
        if (!device.sessions.empty() && device.sessions.back().closedBy.empty()) {
            device.sessions.back().cut = true;
            device.sessions.back().closedBy = "cable";
        }
        world_.toDevice[p] = {};
        world_.toPlugin[p] = {};
        device.partial.clear();
        for (auto& s : device.sessions) {
            if (s.bytesUnapplied > 0) {
                s.cut = true;
                s.bytesUnapplied = 0;
            }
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
    std::shared_ptr<Helper> helper_;
    std::unique_ptr<clsOutputDriver> driver_;
    Action dialog_;
    int dialogOpen_ = 0;
    int callDepth_ = 0;
    bool releasing_ = false;
    bool initialised_ = false;
    bool enabled_ = false;
    bool expectTx_ = false;
    bool expectRx_ = false;
    HandlerAct handlerAct_ = HandlerAct::Nothing;
    // Every DMX-In value the interfaces sent, and how far the host's
    // handler has come through them.
    std::vector<std::pair<int, int>> dmxInSent_;
    std::size_t dmxInHandled_ = 0;
    bool dmxInJoinedMidStream_ = false;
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
