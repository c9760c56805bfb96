// The show behind the figures "overload" and "memory": all 512 channels new
// values 44 times a second, with what each call cost; and each channel's
// staleness at the interface, worked out afterwards from the emulator's
// trace.
#pragma once

#include "line/LineRig.h"

#include <utility>
#include <vector>

namespace quillon::bench {

// Frame k sets every channel to k % 255 + 1, channel 1 to 512, and the
// moment each call began is kept (when tracking), so each value the
// interface takes in can be traced back to the call that set it.
constexpr int FramesPerSecond = 44;
constexpr int Channels = 512;

struct OverloadRun {
    int lastValue = 0;
    Clock::time_point t0;
    std::vector<Clock::time_point> issued;  // when each frame began
    std::vector<Clock::time_point> setAt;   // [frame * 512 + channel - 1], when tracking
    std::vector<double> setMicros;          // the longest SetChannel call of each frame
    double longestSetMicros = 0;
    std::vector<std::pair<double, double>> slowCalls;  // seconds into the run, ms: calls of 10 ms or more
    // The frames that held such a call: their time, the host thread's CPU
    // time in them, and how often it gave way (waited in a system call) or
    // was put aside for other work.
    struct SlowFrames {
        int frames = 0;
        double wallMs = 0;
        double cpuMs = 0;
        long waited = 0;
        long preempted = 0;
    } slowFrames;
    std::vector<std::pair<double, long>> rss;  // seconds into the run, kB
    double cpu = 0;
    double elapsed = 0;
};

OverloadRun overloadFor(LineRig& rig, int runSeconds, bool track);

// Each channel's staleness, sampled every `every` from the run's start to
// its end, whatever else happened then: 0 while the interface holds the
// host's newest value of the channel; otherwise the time since the host set
// the first value the interface does not hold yet (the one after the value
// it holds). A channel the host has not set yet gives no sample.
struct Staleness {
    std::vector<double> ms;  // every sample of every channel
    struct Window {
        double startSeconds;
        double p50;
        double p99;
        double max;
    };
    std::vector<Window> windows;
};

Staleness staleness(const OverloadRun& run, const std::vector<Arrival>& arrivals, std::chrono::milliseconds every,
                    std::chrono::milliseconds window);

}  // namespace quillon::bench
