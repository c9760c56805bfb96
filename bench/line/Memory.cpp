// Figure "memory": the host's resident memory over a long overload show.
#include "line/LineFigures.h"
#include "line/OverloadShow.h"

#include <algorithm>
#include <cstdio>

namespace quillon::bench {

void memory(const Context& c)
{
    LineRig rig(c, false);
    const int secondsRun = std::max(c.seconds, c.memorySeconds);
    OverloadRun run = overloadFor(rig, secondsRun, false);
    // From the fifth second on: the rig and the first frames are in place.
    long first = 0;
    long last = 0;
    long most = 0;
    for (const auto& [at, kb] : run.rss) {
        if (at >= 5.0) {
            if (first == 0) {
                first = kb;
            }
            last = kb;
            most = std::max(most, kb);
        }
    }
    std::printf("memory: resident %ld kB at 5 s, %ld kB at %.0f s, at most %ld kB (%zu samples)\n", first, last,
                run.elapsed, most, run.rss.size());
    const long growth = most - first;
    addRow({"overload: host's memory growth from 5 s to " + fixed(run.elapsed, 0) + " s", "flat",
            first > 0 ? std::to_string(growth) + " kB" : "no samples", std::to_string(first) + " kB at 5 s",
            first > 0 && growth <= 512 ? "met (<= 512 kB)" : "MISSED (<= 512 kB)"});
}

}  // namespace quillon::bench
