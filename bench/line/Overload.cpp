// Figure "overload": all 512 channels new values 44 times a second: each
// channel's staleness at the interface, the longest SetChannel call, the
// commands carried, and how soon the universe settles once the host stops.
#include "line/LineFigures.h"
#include "line/OverloadShow.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace quillon::bench {
namespace {

// p50, p99 and max of each 100 ms window, for the picture.
void writePlotData(const std::filesystem::path& dir, const Staleness& stale)
{
    // A file from an earlier run is overwritten. The stream creates no directories, so dir has to
    // exist already.
    std::ofstream out(dir / "overload-staleness.dat");
    out << "# seconds p50_ms p99_ms max_ms (each channel's staleness, 5 ms samples, 100 ms windows)\n";
    for (const auto& w : stale.windows) {
        out << fixed(w.startSeconds, 2) << ' ' << fixed(w.p50, 1) << ' ' << fixed(w.p99, 1) << ' ' << fixed(w.max, 1)
            << '\n';
    }
}

// The count printed is that of all slow calls, while at most 20 are listed: with 35 of them the
// line says 35 and shows the first 20. Each pair holds the second of the run first, then the
// call's length in ms.
void printSlowCalls(const OverloadRun& run)
{
    std::string slow;
    for (std::size_t i = 0; i < std::min<std::size_t>(run.slowCalls.size(), 20); ++i) {
        slow += ' ';
        slow += fixed(run.slowCalls[i].second, 1);
        slow += " ms at ";
        slow += fixed(run.slowCalls[i].first, 2);
        slow += " s;";
    }
    std::printf("overload: %zu SetChannel calls of 10 ms or more:%s\n", run.slowCalls.size(), slow.c_str());
    const auto& f = run.slowFrames;
    std::printf("overload: the %d frames that held them took %.0f ms, of which the host thread ran %.0f ms; it "
                "waited in a system call %ld times and was put aside for other work %ld times\n",
                f.frames, f.wallMs, f.cpuMs, f.waited, f.preempted);
}

void addStalenessRows(const Staleness& stale)
{
    const double p50 = quantile(stale.ms, 0.5);
    const double p99 = quantile(stale.ms, 0.99);
    const double max = quantile(stale.ms, 1.0);
    addRow({"overload: each channel's staleness, p50", "", fixed(p50, 0) + " ms", "", ""});
    addRow({"overload: each channel's staleness, p99", "133 ms (a universe)", fixed(p99, 0) + " ms", "",
            p99 <= 155 ? "met (<= 155 ms)" : "MISSED (<= 155 ms)"});
    addRow({"overload: each channel's staleness, max", "133 ms (a universe)", fixed(max, 0) + " ms", "",
            max <= 250 ? "met (<= 250 ms)" : "MISSED (<= 250 ms)"});
}

}  // namespace

void overload(const Context& c)
{
    LineRig rig(c, false, c.trace);
    // Read once the rig is up, so the commands of init and Enable drop out of the difference
    // below. Recording begins before the first frame, so that no value of the show is missed.
    const auto start = rig.emulator.stats();
    rig.emulator.startRecording();
    OverloadRun run = overloadFor(rig, c.seconds, true);
    const auto endOfShow = Clock::now();
    // Read before the wait for settling: commands that arrive after the show must not count,
    // because the rate divides by the show's length alone.
    const auto atEnd = rig.emulator.stats();
    const std::uint64_t reached = atEnd.sets - start.sets;
    // What the host asked for, not what the line can carry: 10 s at 44 frames a second are 440
    // frames or 225,280 commands, of which 38,400 fit on the line.
    const std::uint64_t total = run.issued.size() * Channels;

    // The host stops: how long until the interface holds its last values.
    std::vector<int> universe;
    const auto equal = [&] {
        universe = rig.emulator.universe();
        // The size is checked first because all_of is true for an empty range. One value is enough
        // to compare with, as the universe counts as settled only when every channel holds
        // lastValue.
        return universe.size() == Channels &&
               std::all_of(universe.begin(), universe.end(), [&](int v) { return v == run.lastValue; });
    };
    // The wait goes far beyond the 200 ms goal, so a late settling is still measured. If it runs
    // out, settleMs is merely the time waited, and the row says never instead.
    const bool settled = runUntil(equal, 30s);
    const double settleMs = std::chrono::duration<double, std::milli>(Clock::now() - endOfShow).count();
    // Recording runs on through the settling, so the arrivals include values that reached the
    // interface after the host stopped.
    const auto arrivals = rig.emulator.stopRecording();
    const double rate = static_cast<double>(reached) / run.elapsed;
    const Staleness stale = staleness(run, arrivals, 5ms, 100ms);

    std::printf("overload: %zu frames of 512 in %.2f s (%.3f CPU s); %llu of %llu commands at the interface "
                "(%.0f/s); %zu values traced at the interface\n",
                run.issued.size(), run.elapsed, run.cpu, static_cast<unsigned long long>(reached),
                static_cast<unsigned long long>(total), rate, arrivals.size());
    if (c.trace) {
        std::printf(
            "overload: each channel's staleness, every 5 ms, %zu samples: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
            stale.ms.size(), quantile(stale.ms, 0.5), quantile(stale.ms, 0.99), quantile(stale.ms, 1.0));
    } else {
        std::printf("overload: no trace (--no-trace), so no staleness\n");
    }
    std::printf("overload: longest SetChannel %.0f us (p99 of each frame's longest %.0f us); universe %s the host's "
                "last values %.0f ms after the host stopped\n",
                run.longestSetMicros, quantile(run.setMicros, 0.99), settled ? "equals" : "NEVER equalled", settleMs);
    printSlowCalls(run);
    // An empty plotDir means no picture data is wanted, and without a trace there is no staleness
    // to write.
    if (c.trace && !c.plotDir.empty()) {
        writePlotData(c.plotDir, stale);
    }
    if (c.trace) {
        addStalenessRows(stale);
    }
    addRow({"overload: universe equal after the host stops", "133 ms (a universe)",
            settled ? fixed(settleMs, 0) + " ms" : "never", "",
            settled && settleMs <= 200 ? "met (<= 200 ms)" : "MISSED (<= 200 ms)"});
    addRow({"overload: longest SetChannel call", "1 ms", fixed(run.longestSetMicros, 0) + " us", "",
            run.longestSetMicros <= 1000 ? "met (<= 1 ms)" : "MISSED (<= 1 ms)"});
    // The goal is 99% of 3,840, so 3,801.6 commands a second or more: 3,802 meets it and 3,801
    // does not.
    addRow({"overload: commands at the interface per second", "3,840/s", fixed(rate, 0) + "/s",
            fixed(100.0 * rate / CommandsPerSecond, 1) + "%",
            rate >= 0.99 * CommandsPerSecond ? "met (>= 99%)" : "MISSED (>= 99%)"});
}

}  // namespace quillon::bench
