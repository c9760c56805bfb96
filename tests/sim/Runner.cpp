// Playing a schedule: the runner set up and taken down, each step, the
// world's events the host answers (a port opened or about to close, DMX-In
// handed over), and what the interface, the cable and the host's frame timer
// do.
#include "sim/Runner.h"

#include "driver/modMain.h"
#include "log/Log.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace quillon::sim {

// ---------------------------------------------------------------------------
// The run

Runner::Runner(const Scenario& scenario) : scenario_(scenario), world_(scenario.config)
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
        checkCommandOrder(port, session, written, command);
    };
    world_.loop.afterEach = [this] { afterEvent(); };
    world_.onBroken = [this](const std::string& kind, const std::string& what) { fail(kind, what); };
    world_.onSent = [this](std::uint64_t message, int port, const std::vector<std::uint8_t>& bytes) {
        ledger_.sent(message, port, bytes, world_.loop.now());
    };
    world_.onRead = [this](const std::vector<ByteTag>& tags) {
        const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
        ledger_.read(tags, link ? std::optional<std::size_t>(link->waitingInput()) : std::nullopt, world_.loop.now());
    };
    world_.onLost = [this](const std::vector<ByteTag>& tags, const char*) { ledger_.lost(tags); };
    world_.makeConfigView = [this]() -> std::unique_ptr<ConfigView> {
        auto view = std::make_unique<ViewWithHooks>(*this, dialog_);
        return view;
    };
    newObject();
}

Runner::~Runner()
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

Outcome Runner::play()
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
        checkNothingStuck();
        checkReadouts("end");
        checkHeldState("end");
        checkClosedSessions();
        settleStream();
        const std::shared_ptr<HWInterface> current = modMain().CurrentHardware;
        ledger_.checkAccounted(current ? current->waitingInput() : 0, world_.loop.now());
    }
    outcome_.events = world_.loop.eventsRun();
    return outcome_;
}

void Runner::fail(const std::string& kind, const std::string& what)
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

// ---------------------------------------------------------------------------
// One step

void Runner::perform(const Action& a)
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
        checkPortLiveness();
        break;
    }
    case Op::BlockOpen:
        world_.device(a.a).openable = a.b == 0;
        checkPortLiveness();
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

void Runner::wait(Time t)
{
    const Time target = world_.loop.now() + t;
    const Time blocked = hostBlocked_;
    runUntil(target);
    // Time the host's own calls took from its events (a Disable in its
    // DMX-In handler waits for the line) is the host's, not the plugin's.
    const Time late = world_.loop.now() - target - (hostBlocked_ - blocked);
    checkPortLiveness();
    checkHostTurn(late);
}

void Runner::runUntil(Time target)
{
    world_.loop.runUntil(target);
    world_.advance();
}

// ---------------------------------------------------------------------------
// The world's side

void Runner::portOpened(int)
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

void Runner::portClosing(int)
{
    const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
    ledger_.portClosed(world_.loop.now(), link ? link->waitingInput() : 0);
    checkCloseWithNothingWaiting();
}

void Runner::dmxInHandled(int channel, int value, const Helper* via)
{
    checkDmxInOwner(via);
    checkDmxInRange(channel, value);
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

// ---------------------------------------------------------------------------
// The interface, the cable and the show

void Runner::interfaceSends(std::vector<int> channels, int seed, int messages, bool codes)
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
int Runner::floodChannel(int seed, int i, bool codes)
{
    if (!codes) {
        return (seed * 31 + i) % LastChannel + 1;
    }
    const std::uint8_t address = messageCode(seed + i * 3);
    return ((seed + i) % 2) * ChannelsPerHalf + address + FirstChannel;
}
int Runner::floodValue(int seed, int i, bool codes)
{
    return codes && (i % 4) != 3 ? messageCode(seed * 7 + i * 5) : (seed + i * 7) % 256;
}
std::uint8_t Runner::messageCode(int n)
{
    return ResponseCodes[static_cast<std::size_t>(n) % ResponseCodes.size()].code;  // the last is 0x00
}

// Once the line is quiet and the link has decoded all it took in, back
// at a message's first byte, a stream joined mid-message is in step.
void Runner::settleStream()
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

void Runner::cut(int p)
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
void Runner::yank(const Action& a)
{
    const int p = world_.serial != nullptr ? world_.serial->commPort() : 1;
    for (int i = 0; i < a.a && outcome_.ok; ++i) {
        unplug(p);
        wait(a.b * Ms);
        perform({Op::Replug, p});
        wait(a.c * Ms);
    }
}

void Runner::unplug(int p)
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

void Runner::startShow(const Action& a)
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
void Runner::scheduleShow(std::uint64_t generation)
{
    world_.loop.at(world_.loop.now() + showPeriod_ * Ms, [this, generation] {
        if (generation != showGeneration_ || showPeriod_ == 0 || !outcome_.ok) {
            return;
        }
        for (int i = 0; i < showChannels_; ++i) {
            showSeed_ = showSeed_ * 1103515245u + 12345u;
            hostSet(static_cast<int>((showSeed_ >> 8) % LastChannel) + 1, static_cast<int>((showSeed_ >> 20) % 256));
        }
        scheduleShow(generation);
    });
}

}  // namespace quillon::sim
