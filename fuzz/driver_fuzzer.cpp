// The plugin's core in the simulated world, the schedule made from the
// fuzzer's bytes: what the host calls and when, the line's speed and buffer,
// cables pulled and plugged back, ports that will not open, writes that
// fail, the dialog with its polling, DMX-In floods, and handlers that call
// back into the plugin or let go of it. Every invariant the simulation
// checks holds for every schedule; a broken one prints the shortened
// schedule and aborts.
#include "sim/Scenario.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quillon::sim;
    BytesChooser choose(data, size);
    // Short schedules: the fuzzer's minute goes to many of them.
    const Limits limits{
        .maxActions = 24, .maxWaitMs = 200, .maxFloodMs = 100, .minShowPeriodMs = 20, .maxShowChannels = 64};
    const Scenario scenario = generate(choose, limits);
    const Outcome outcome = run(scenario);
    if (!outcome.ok) {
        const Scenario shorter = shorten(scenario, outcome);
        std::fprintf(stderr, "schedule broke an invariant: %s\nshortened schedule:\n%s", outcome.failure.c_str(),
                     shorter.text().c_str());
        std::abort();
    }
    return 0;
}
