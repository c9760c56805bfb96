// The invariants of Scenario.h, one function each under the name Scenario.h
// gives it, and when they are looked at: after every event of the loop and
// after every step of the schedule.
#include "sim/Runner.h"

#include "driver/modMain.h"
#include "link/Decoder.h"

#include <algorithm>
#include <cstdio>

namespace quillon::sim {

// ---------------------------------------------------------------------------
// When the checks run

void Runner::afterEvent()
{
    checkSpin();
    checkBounds();
    const std::shared_ptr<HWInterface> owned = owner_ != nullptr && initialised_ ? owner_->Hardware() : nullptr;
    ledger_.checkOverrunNoted(world_.loop.now(), owned && owned == modMain().CurrentHardware);
    checkPortLiveness();
    releaseIfIdle();
}

void Runner::afterStep()
{
    checkPortLiveness();
    checkReadouts("after the step");
    checkHeldState("after the step");
    checkClosedSessions();
}

// ---------------------------------------------------------------------------
// The invariants

// The interface must hold the host's state once everything has reached it.
void Runner::checkHeldState(const char* when)
{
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
            fail("last-values", std::string(when) + ": LastValues says channel " + std::to_string(channel) + " is at " +
                                    std::to_string(link->lastValue(channel)) + ", the interface holds " +
                                    std::to_string(device.universe[index]));
            return;
        }
    }
    if (device.tx != expectTx_ || device.rx != expectRx_) {
        fail("switches", std::string(when) + ": the interface has Tx " + (device.tx ? "on" : "off") + ", Rx " +
                             (device.rx ? "on" : "off") + "; the host last asked for Tx " + (expectTx_ ? "on" : "off") +
                             ", Rx " + (expectRx_ ? "on" : "off"));
    }
}

// Nothing waits for good: a line that drained took everything.
void Runner::checkNothingStuck()
{
    const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
    if (link && link->portOpen() && link->pendingCommands() > 0) {
        fail("stuck", std::to_string(link->pendingCommands()) +
                          " commands still wait in the link long after the line went quiet");
    }
}

// Sessions that are over and whose bytes have all arrived.
void Runner::checkClosedSessions()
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
                fail("lost", "channel " + std::to_string(channel) + " = " + std::to_string(value) + ", set while COM" +
                                 std::to_string(port) + " was open, never reached it (" + s.closedBy + " closed it)");
                return;
            }
        }
    }
}

// Called as the plugin's port is about to close.
void Runner::checkCloseWithNothingWaiting()
{
    const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
    if (link && link->ComControl() == world_.serial && link->pendingCommands() > 0) {
        fail("close-drops", "the port closes (" + world_.currentCall + ") with " +
                                std::to_string(link->pendingCommands()) + " commands still waiting in the link");
    }
}

// Checks each applied command against the host's calls.
void Runner::checkCommandOrder(int port, std::size_t sessionIndex, std::uint64_t written,
                               const std::vector<std::uint8_t>& command)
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

void Runner::checkBounds()
{
    const std::shared_ptr<HWInterface> link = modMain().CurrentHardware;
    if (!link) {
        return;
    }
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

// A value the host's helper is handed; InputLedger checks the rest of its way.
void Runner::checkDmxInRange(int channel, int value)
{
    if (channel < FirstChannel || channel > LastChannel || value < 0 || value > 255) {
        fail("dmx-in", "a DMX-In value outside the ranges reached the host");
    }
}

void Runner::checkReadouts(const char* when)
{
    if (!world_.config.checkReadouts || !inputDecoded()) {
        return;
    }
    const ModMain& state = modMain();
    ledger_.checkReadouts(
        {state.InterfaceVersionText, state.LastStartCodeText, state.HighestChannelText, state.RefreshRateText},
        std::string("modMain (") + when + ")");
}

// A value set while nothing waits and the line is free goes out at
// once: it is on the wire within its three byte times and a little.
void Runner::expectOnWireSoon(int channel, int value)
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

// After every event and step, and whenever a port comes back: the
// world may go quiet for long while a port stays closed.
void Runner::checkPortLiveness()
{
    if (world_.serial != nullptr) {
        const Device& device = world_.device(port());
        liveness_.look(world_.loop.now(), port(), device.present && device.openable, portOpen());
    }
}

void Runner::checkOwnerKept(const OwnerState& before, const char* what)
{
    if (owner_ == nullptr) {
        return;
    }
    const OwnerState now = ownerState();
    if (now.link != before.link || now.helper != before.helper) {
        fail("two-objects",
             std::string(what) + " of the older object took the newer one's link or helper out of the shared state");
    } else if (before.open && !now.open) {
        fail("two-objects", std::string(what) + " of the older object closed the port the newer one uses");
    }
}

void Runner::checkDmxInOwner(const Helper* via)
{
    if (via != ownerHelper_) {
        fail("two-objects", "DMX-In reached the helper of an object that does not own the interface");
    }
}

// `late`: how long after its wait's end the host's loop had its turn, less
// the time its own calls took.
void Runner::checkHostTurn(Time late)
{
    if (late > HostTurn) {
        fail("host-turn", "the host's loop had no turn for " + std::to_string(late / Ms) + " ms");
    }
}

void Runner::checkSpin()
{
    if (world_.loop.eventsRun() > MaxEvents) {
        fail("spin", "the plugin keeps the loop busy without end");
    }
}

// SetChannel hands back, through its by-reference value, the value it took.
void Runner::checkClamp(int written, int clamped, int value)
{
    if (written != clamped) {
        fail("clamp", "SetChannel wrote back " + std::to_string(written) + " for " + std::to_string(value));
    }
}

// ---------------------------------------------------------------------------
// What the checks share

// The newest value of each channel the host set before its state
// command number `before` (or ever, for 0) must be on the wire, in a
// write made after it was set. Older values may have been replaced by
// it while they waited.
const char* Runner::missingValue(SessionBook& b, int before, int& channelOut, int& valueOut)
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

// Whether everything the plugin read has been decoded by the owner's link
// (so the texts it shows follow from what the interfaces said).
bool Runner::inputDecoded()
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

}  // namespace quillon::sim
