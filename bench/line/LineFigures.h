// The figures of quillon-line-bench, one file each: each runs on a fresh
// rig, prints its own lines and adds its rows to the table.
#pragma once

#include "line/LineRig.h"

namespace quillon::bench {

// The host changes values as fast as it can for --seconds: channel commands
// that reached the interface per second.
void sustained(const Context& c);
// The host sends exactly what the line carries (3,840 changes a second) for
// --seconds: CPU seconds of this process per line-second (the interface's
// acknowledgements included).
void cpuOut(const Context& c);
// The interface sends DMX-In value messages filling its line for --seconds:
// CPU seconds of this process per line-second.
void cpuIn(const Context& c);
// SetChannel to the looped-back DMX-In value at the host's helper, one at a
// time (--samples): p50 and p99.
void roundTrip(const Context& c);
// All 512 channels new values 44 times a second for --seconds: each
// channel's staleness at the interface, the longest SetChannel call,
// commands carried per second, and how soon after the host stops the
// interface's universe equals the host's last values.
void overload(const Context& c);
// The same overload for --memory-seconds: the host's resident memory,
// sampled every second.
void memory(const Context& c);
// The interface floods DMX-In at the line's full rate while the host's
// handler takes about 1 ms a value: SetChannel calls and Disable rounds
// timed to the wire, and the host's resident memory.
void flood(const Context& c);

}  // namespace quillon::bench
