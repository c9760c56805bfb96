// Figure "memory": the host's resident memory over a long overload show.
#include "line/LineFigures.h"
#include "line/OverloadShow.h"

#include <algorithm>

namespace quillon::bench {

void memory(const Context& c)
{
    LineRig rig(c, false);
    const int secondsRun = std::max(c.seconds, c.memorySeconds);
    OverloadRun run = overloadFor(rig, secondsRun, false);
    // From the fifth second on: the rig and the first frames are in place.
    reportMemory("memory", "overload", run.rss, run.elapsed);
}

}  // namespace quillon::bench
