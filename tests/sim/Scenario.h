// Schedules for the simulated world: what the host, the interface and the
// machine do, in order, and a runner that plays one against the plugin's
// core while checking what must hold after every step.
//
// A schedule is made from a stream of choices: a seed (the tests) or a
// fuzzer's bytes. Once made, a schedule is plain data, so a failing one is
// shortened by dropping steps while it still fails, and printed.
//
// What must hold, each rule checked by the function named before it: the
// runner's (Runner.h; Invariants.cpp has one function per rule), the
// checkers that follow a whole run (Checks.h) and the world's own
// (SimWorld.h):
// - checkHeldState: once the line has drained, the interface holds the
//   host's state: each channel's newest value since the last Reset, and the
//   Tx/Rx switches as the host last set them; LastValues never names a value
//   the interface will not hold;
// - checkNothingStuck: long after the line went quiet, no command still
//   waits in the link;
// - checkClosedSessions: in a session that is over, each channel's newest
//   value set while it was open reached the interface; one that Disable
//   closed ends with DisableTx, DisableRx;
// - checkCloseWithNothingWaiting: no port closes while commands still wait
//   in the link;
// - checkCommandOrder: a value never reaches the interface before a state
//   command (Reset, the Tx/Rx switches) that the host made before it, and
//   such a command never before a value set before it;
// - checkBounds: the link never holds more than about a universe, nor the
//   decoder more than its bound of input;
// - InputLedger, checkDmxInRange: DMX-In values reach the host in the order
//   the interface sent them, each one or, if not, covered: lost on the way
//   (a cable, a closed port), dropped past the input bound or with the input
//   that waited at a close (and then counted in the log, which says so
//   within about a second while it goes on), or with a link let go of; none
//   lost silently, none invented; and none after Disable or Term has
//   returned;
// - checkReadouts (modMain), InputLedger::checkReadouts (the dialog):
//   modMain's texts and the dialog's labels show what the interface last
//   said (version, start code, highest channel, frame rate);
// - expectOnWireSoon, LatencyWatch: a value set while nothing waits and the
//   line is free is on the wire within its byte times;
// - World::changeSettings, SimSerial::setPortOpen: a port's settings never
//   change while bytes are on their way to it, and it opens at the
//   interface's;
// - checkPortLiveness, PortLiveness: while enabled, a port that could be
//   opened for longer than the port watch's interval and a margin is open;
// - checkOwnerKept, checkDmxInOwner: with two driver objects, the newest
//   init owns the interface: an older object's Disable, Term or release
//   leaves the owner's port, link and helper, and DMX-In reaches only the
//   owner's helper;
// - checkHostTurn: the host's loop gets a turn at least every 100 ms,
//   whatever arrives (time in the host's own calls made from its events
//   aside);
// - checkSpin: the plugin does not keep the loop busy without end;
// - checkClamp: SetChannel hands back the value it clamped to;
// - (the sanitizer build, which runs the same schedules) nothing is used
//   after it is freed and nothing leaks.
#pragma once

#include "sim/SimWorld.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillon::sim {

// Where a schedule's choices come from.
class Chooser {
public:
    virtual ~Chooser() = default;
    // A number in lo..hi, both included.
    virtual int pick(int lo, int hi) = 0;
    // True once a byte source has nothing left.
    virtual bool exhausted() const { return false; }
};

class SeededChooser : public Chooser {
public:
    explicit SeededChooser(std::uint64_t seed) : state_(seed) {}
    int pick(int lo, int hi) override;

private:
    std::uint64_t state_;
};

class BytesChooser : public Chooser {
public:
    BytesChooser(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    int pick(int lo, int hi) override;
    bool exhausted() const override { return at_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

enum class Op : std::uint8_t {
    Wait,    // a: milliseconds
    Create,  // a new driver object (the host's CreateObject); the host keeps the one it had, if any
    Swap,    // the host calls its other object from now on
    Init,    // a: the stored ComPort (0 = none stored), b: DMXOutActive, c: DMXInActive
    Enable,
    Disable,
    Term,
    Release,    // the host lets go of the object it calls (and goes on with its other one)
    Set,        // a: channel, b: value
    Burst,      // a: first channel, b: how many, c: values' seed
    Show,       // a: period in ms (0 stops), b: channels per frame, c: values' seed
    Configure,  // a: open for ms, b: port to pick (0: none) at c ms, d: which boxes to toggle
    DmxIn,      // a: channel, b: value
    Flood,      // a: milliseconds of DMX-In at the line's full rate, b: 1 its bytes are message codes
    Unplug,     // a: port
    Replug,     // a: port
    BlockOpen,  // a: port, b: 1 the system refuses to open it, 0 allows it again
    FailWrite,  // the next write fails: the device went away under it
    OnDmxIn,    // a: what the host does in its next DMX-In handler (HandlerAct)
    Yank,       // the cable of the port in use goes a times, out for b ms, back for c ms each
};

// Replace: the host makes a new object, inits and enables it, and lets go of
// the one it had (which goes once the event is over).
enum class HandlerAct : int { Nothing, Set, Enable, Disable, Term, Release, Replace, Count };

struct Action {
    Op op = Op::Wait;
    int a = 0;
    int b = 0;
    int c = 0;
    int d = 0;
    std::string text() const;
};

struct Scenario {
    WorldConfig config;
    std::vector<Action> actions;
    std::string text() const;
};

struct Limits {
    int maxActions = 80;
    int maxWaitMs = 400;
    int maxFloodMs = 2000;
    // The host's frame timer: how often at most, and how many channels.
    int minShowPeriodMs = 5;
    int maxShowChannels = 512;
};

Scenario generate(Chooser& chooser, const Limits& limits);

struct Outcome {
    bool ok = true;
    std::string failure;     // what broke, with the time
    std::string kind;        // the invariant's short name
    std::size_t step = 0;    // the action after which it was seen
    std::size_t events = 0;  // events the loop ran
};

Outcome run(const Scenario& scenario);

// A shorter schedule that still breaks the same invariant.
Scenario shorten(const Scenario& scenario, const Outcome& outcome, int maxRuns = 400);

}  // namespace quillon::sim
