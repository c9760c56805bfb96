// The overload show (all 512 channels, 44 frames a second) and each
// channel's staleness at the interface worked out from the emulator's trace.
#include "line/OverloadShow.h"

#include <algorithm>

#include <sys/resource.h>

namespace quillon::bench {
namespace {

double cpuMs(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// One frame begun at `now`: every channel set to the frame's value, each
// call timed; a frame that held a call of 10 ms or more counts among the
// slow frames.
void playFrame(LineRig& rig, OverloadRun& run, int frame, Clock::time_point now, bool track)
{
    run.lastValue = (frame % 255) + 1;
    run.issued.push_back(now);
    double longest = 0;
    rusage before{};
    ::getrusage(RUSAGE_THREAD, &before);
    for (int channel = 1; channel <= Channels; ++channel) {
        const auto called = Clock::now();
        if (track) {
            run.setAt.push_back(called);
        }
        rig.session.set(channel, run.lastValue);
        const double micros = std::chrono::duration<double, std::micro>(Clock::now() - called).count();
        longest = std::max(longest, micros);
        if (micros >= 10000) {
            run.slowCalls.emplace_back(seconds(called - run.t0), micros / 1000);
        }
    }
    if (longest >= 10000) {
        rusage after{};
        ::getrusage(RUSAGE_THREAD, &after);
        auto& f = run.slowFrames;
        ++f.frames;
        f.wallMs += std::chrono::duration<double, std::milli>(Clock::now() - now).count();
        f.cpuMs += cpuMs(after) - cpuMs(before);
        f.waited += after.ru_nvcsw - before.ru_nvcsw;
        f.preempted += after.ru_nivcsw - before.ru_nivcsw;
    }
    run.setMicros.push_back(longest);
    run.longestSetMicros = std::max(run.longestSetMicros, longest);
}

}  // namespace

OverloadRun overloadFor(LineRig& rig, int runSeconds, bool track)
{
    OverloadRun run;
    const int frames = FramesPerSecond * runSeconds;
    run.issued.reserve(static_cast<std::size_t>(frames));
    if (track) {
        run.setAt.reserve(static_cast<std::size_t>(frames) * Channels);
    }
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    run.t0 = t0;
    auto nextRss = t0;
    int frame = 0;
    while (frame < frames) {
        const auto now = Clock::now();
        const auto due = t0 + std::chrono::microseconds(1000000LL * frame / FramesPerSecond);
        if (now >= due) {
            playFrame(rig, run, frame, now, track);
            ++frame;
        }
        // On its own clock, whether a frame was due or not.
        if (Clock::now() >= nextRss) {
            nextRss += 1s;
            run.rss.emplace_back(seconds(Clock::now() - t0), residentKb());
        }
        turnLoop();
    }
    run.cpu = processCpuSeconds() - cpu0;
    run.elapsed = seconds(Clock::now() - t0);
    return run;
}

Staleness staleness(const OverloadRun& run, const std::vector<Arrival>& arrivals, std::chrono::milliseconds every,
                    std::chrono::milliseconds window)
{
    const auto frames = static_cast<int>(run.issued.size());
    const auto setAt = [&](int frame, int channel) {
        return run.setAt[static_cast<std::size_t>(frame) * Channels + static_cast<std::size_t>(channel - 1)];
    };
    std::vector<std::vector<Arrival>> byChannel(Channels);
    for (const Arrival& a : arrivals) {
        if (a.channel >= 1 && a.channel <= Channels) {
            byChannel[static_cast<std::size_t>(a.channel - 1)].push_back(a);
        }
    }
    const auto samples = static_cast<std::size_t>(run.elapsed * 1000.0 / static_cast<double>(every.count()));
    // [sample][channel - 1]; -1 where the host had set nothing yet.
    std::vector<double> grid(samples * Channels, -1.0);
    for (int channel = 1; channel <= Channels; ++channel) {
        const auto& in = byChannel[static_cast<std::size_t>(channel - 1)];
        std::size_t next = 0;  // the first arrival not yet taken in
        int newest = -1;       // the host's newest frame for the channel
        int held = -1;         // the frame whose value the interface holds
        for (std::size_t n = 0; n < samples; ++n) {
            const auto at = run.t0 + every * static_cast<long>(n + 1);
            for (; next < in.size() && in[next].at <= at; ++next) {
                // The value stands for the latest frame of that value the
                // host had set when it arrived.
                while (newest + 1 < frames && setAt(newest + 1, channel) <= in[next].at) {
                    ++newest;
                }
                held = -1;
                for (int k = newest; k >= 0 && k > newest - 255; --k) {
                    if (k % 255 + 1 == in[next].value) {
                        held = k;
                        break;
                    }
                }
            }
            while (newest + 1 < frames && setAt(newest + 1, channel) <= at) {
                ++newest;
            }
            if (newest < 0) {
                continue;
            }
            grid[n * Channels + static_cast<std::size_t>(channel - 1)] =
                held >= newest ? 0.0 : std::chrono::duration<double, std::milli>(at - setAt(held + 1, channel)).count();
        }
    }
    Staleness result;
    result.ms.reserve(grid.size());
    const auto perWindow = static_cast<std::size_t>(window / every);
    for (std::size_t first = 0; first < samples; first += perWindow) {
        std::vector<double> part;
        for (std::size_t n = first; n < std::min(samples, first + perWindow); ++n) {
            for (std::size_t c = 0; c < Channels; ++c) {
                if (grid[n * Channels + c] >= 0) {
                    part.push_back(grid[n * Channels + c]);
                }
            }
        }
        result.ms.insert(result.ms.end(), part.begin(), part.end());
        if (!part.empty()) {
            result.windows.push_back({static_cast<double>(first) * static_cast<double>(every.count()) / 1000.0,
                                      quantile(part, 0.5), quantile(part, 0.99), quantile(part, 1.0)});
        }
    }
    return result;
}

}  // namespace quillon::bench
