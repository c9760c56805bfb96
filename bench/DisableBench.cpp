// quillon-disable-bench: what a Disable costs, measured as a host meets it.
//
// The built plugin file in quillon-host against an adapter on a
// pseudo-terminal that takes bytes every 16 ms (SlowAdapter). Each round
// enables, sets values and disables; the figures are the time from sending `disable` to the host's answer (the
// call's return) and to the adapter taking the switch-off (46 66), and the
// speed the port had when it did. Quiet: two values before the call. After an
// overload: four frames of all 512 channels, faster than the line carries,
// then the call. Prints one line per round kind with p50 and max.
//
//   quillon-disable-bench [--rounds N]
#include "Rig.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/HostEnvironment.h"
#include "support/SlowAdapter.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace quillon::bench;
using quillon::test::ChildProcess;
using quillon::test::eventually;
using quillon::test::SlowAdapter;

namespace {

struct Figures {
    std::vector<double> toReturn;
    std::vector<double> toSwitchOff;
    int wrongSpeed = 0;
};

void print(const char* kind, Figures f)
{
    std::sort(f.toReturn.begin(), f.toReturn.end());
    std::sort(f.toSwitchOff.begin(), f.toSwitchOff.end());
    const auto p50 = [](const std::vector<double>& v) { return v[v.size() / 2]; };
    std::printf("disable, %s (%zu rounds): to its return p50 %.1f ms, max %.1f ms; to the switch-off taken by the "
                "adapter p50 %.1f ms, max %.1f ms; takes at another speed: %d\n",
                kind, f.toReturn.size(), p50(f.toReturn), f.toReturn.back(), p50(f.toSwitchOff), f.toSwitchOff.back(),
                f.wrongSpeed);
}

// One round: Enable, `values` values (channel after channel), then Disable,
// timed to its return and to the switch-off the adapter took.
void disableRound(ChildProcess& host, SlowAdapter& adapter, Figures& figures, int values, int n)
{
    host.send("enable");
    if (!host.expectLine("enable -> true")) {
        fail("enable failed:\n" + host.errorText());
    }
    for (int i = 0; i < values; ++i) {
        const int channel = i % 512 + 1;
        host.send("set " + std::to_string(channel) + " " + std::to_string((channel * 7 + i / 512 + n) % 256));
    }
    for (int i = 0; i < values; ++i) {
        if (!host.nextLine()) {
            fail("the host stopped answering:\n" + host.errorText());
        }
    }
    const std::size_t before = adapter.takes().size();
    const auto sent = Clock::now();
    host.send("disable");
    if (!host.expectLine("disable -> true")) {
        fail("disable failed:\n" + host.errorText());
    }
    const auto returned = Clock::now();
    const SlowAdapter::Bytes off = {0x46, 0x66};
    Clock::time_point taken{};
    const bool seen = eventually([&] {
        const auto takes = adapter.takes();
        SlowAdapter::Bytes all;
        for (std::size_t i = before; i < takes.size(); ++i) {
            all.insert(all.end(), takes[i].bytes.begin(), takes[i].bytes.end());
        }
        if (all.size() < 2 || !std::equal(off.begin(), off.end(), all.end() - 2)) {
            return false;
        }
        taken = takes.back().at;
        for (std::size_t i = before; i < takes.size(); ++i) {
            figures.wrongSpeed += takes[i].speed == B115200 ? 0 : 1;
        }
        return true;
    });
    if (!seen) {
        fail("the switch-off never reached the adapter");
    }
    figures.toReturn.push_back(msBetween(sent, returned));
    figures.toSwitchOff.push_back(msBetween(sent, taken));
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else {
            fail(std::string("unknown option ") + argv[i]);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    const BenchFolder folder("disable-bench", QUILLON_PLUGIN_PATH);
    SlowAdapter adapter(folder.ports(), 1);
    if (!adapter.ready()) {
        fail("no pseudo-terminal");
    }
    ChildProcess host({QUILLON_HOST_PATH, "--plugin", folder.plugin().string()},
                      quillon::test::hostEnvironment(folder.path()));
    host.send("init");
    if (!host.expectLine("init -> false")) {
        fail("init failed:\n" + host.errorText());
    }

    Figures quiet;
    Figures overloaded;
    for (int n = 0; n < rounds; ++n) {
        disableRound(host, adapter, quiet, 2, n);
        disableRound(host, adapter, overloaded, 4 * 512, n);
    }
    print("quiet", quiet);
    print("after an overload", overloaded);
    host.send("term");
    host.closeInput();
    host.waitExit();
    return quiet.wrongSpeed + overloaded.wrongSpeed == 0 ? 0 : 1;
}
