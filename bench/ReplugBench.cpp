// quillon-replug-bench: an interface that comes and goes, measured.
//
// The built plugin file in quillon-host against the emulator on a
// pseudo-terminal, paced at the line's 11,520 bytes a second each way. For
// each round the cable is pulled, all 512 channels get new values while it
// is out, and the cable is put back after a random wait; the time from
// plugging in to the emulator holding the host's values is the figure, split
// into the wait for the link's look (plugged to the first command the
// interface takes in) and the restore on the line (the first command to the
// last value). Then the host's CPU while the interface stays out. Prints one
// line per round and one per figure.
//
//   quillon-replug-bench [--rounds N] [--out-seconds S] [--plot-data DIR]
//
// --plot-data DIR writes each round's times to DIR/replug-rounds.dat.
#include "Rig.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/HostEnvironment.h"
#include "support/Text.h"

#include "Emulator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quillon::bench;
using quillon::test::ChildProcess;
using quillon::test::count;
using quillon::test::eventually;
using quillon::test::EventuallyLimit;
using quillon::test::readFile;

namespace {

// The emulator is polled often: the time to a restored universe is what is
// measured.
constexpr std::chrono::milliseconds Poll = 1ms;

struct Options {
    int rounds = 10;
    int outSeconds = 10;
    fs::path plotDir;
};

Options parseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--rounds") {
            o.rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--out-seconds") {
            o.outSeconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--plot-data") {
            o.plotDir = argv[i + 1];
        } else {
            fail("unknown option " + arg);
        }
    }
    return o;
}

// The emulated interface, paced and without loopback (only the output is
// measured), linked as COM1; quillon-host with the plugin after init and
// Enable; and the universe the host set last.
class ReplugRig {
public:
    ReplugRig()
        : folder_("replug-bench", QUILLON_PLUGIN_PATH),
          emulator_(emulatorOptions(firstCommand_)),
          host_({QUILLON_HOST_PATH, "--plugin", folder_.plugin().string()},
                quillon::test::hostEnvironment(folder_.path()))
    {
        quillon::emu::linkComPort(folder_.ports(), 1, emulator_.start());
        host_.send("init");
        host_.send("enable");
        sync();
    }
    ~ReplugRig()
    {
        host_.send("term");
        host_.closeInput();
        host_.waitExit();
    }
    ReplugRig(const ReplugRig&) = delete;
    ReplugRig& operator=(const ReplugRig&) = delete;

    // Waits for the host's answer to everything sent before.
    void sync()
    {
        host_.send("name");
        if (!host_.expectLine("name -> Quillon - USB DMX Interface")) {
            fail("the host stopped answering:\n" + host_.errorText());
        }
    }
    // New values of all 512 channels, different each round.
    void setAll(int round)
    {
        for (int channel = 1; channel <= 512; ++channel) {
            const int value = (channel * 7 + round * 13) % 256;
            wanted_[static_cast<std::size_t>(channel - 1)] = static_cast<std::uint8_t>(value);
            host_.send("set " + std::to_string(channel) + " " + std::to_string(value));
        }
        sync();
    }
    bool restored()
    {
        return eventually([&] { return emulator_.universe() == wanted_; }, EventuallyLimit, Poll);
    }

    // Pulling the cable takes the COM link away first, as quillon-emu does:
    // a link left to a freed pseudo-terminal could lead to another one.
    void unplug()
    {
        quillon::emu::unlinkComPort(folder_.ports(), 1, emulator_.devicePath());
        emulator_.unplug();
    }
    // Waits for the plugin's log to have said `losses` times that the
    // interface was lost.
    void waitLosses(int losses, const std::string& failure)
    {
        if (!eventually(
                [&] { return count(readFile(folder_.log()), "DMXError=Lost HW") == static_cast<std::size_t>(losses); },
                EventuallyLimit, Poll)) {
            fail(failure);
        }
    }
    // Plugs the cable back in: the moment it went in.
    Clock::time_point plug()
    {
        firstCommand_ = 0;
        const auto plugged = Clock::now();
        quillon::emu::linkComPort(folder_.ports(), 1, emulator_.plug());
        return plugged;
    }
    // The first command the interface took in after the last plug.
    Clock::time_point firstCommand() const { return Clock::time_point{Clock::duration{firstCommand_.load()}}; }

    // The emulator's counts and the log's last 40 lines, for a failure.
    std::string whatHappened() const
    {
        const std::string text = readFile(folder_.log());
        std::size_t at = text.size();
        for (int n = 0; n < 40 && at != std::string::npos && at > 0; ++n) {
            at = text.rfind('\n', at - 1);
        }
        const auto s = emulator_.stats();
        return "(emulator: " + std::to_string(s.commands) + " commands, " + std::to_string(s.hostCloses) +
               " closes)\n" + text.substr(at == std::string::npos ? 0 : at);
    }

    long hostCpuMilliseconds() const { return host_.cpuMilliseconds(); }

private:
    // The first command after a plug: the link's look has found the port.
    static quillon::emu::EmulatorOptions emulatorOptions(std::atomic<Clock::rep>& firstCommand)
    {
        quillon::emu::EmulatorOptions options;
        options.loopback = false;  // no DMX-In traffic: only the output is measured
        options.paced = true;      // restore times are line times
        options.trace = [&firstCommand](const std::string&) {
            Clock::rep none = 0;
            firstCommand.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        };
        return options;
    }

    BenchFolder folder_;
    std::atomic<Clock::rep> firstCommand_{0};
    quillon::emu::Emulator emulator_;
    ChildProcess host_;
    std::array<std::uint8_t, 512> wanted_{};
};

struct Round {
    int phaseMs;
    double lookMs;     // plugged to the first command
    double restoreMs;  // plugged to the universe restored
};

// One round: unplugged, new values, plugged back at a random moment of the
// link's one-second look; prints its line.
Round measureRound(ReplugRig& rig, int round, std::mt19937& random)
{
    rig.unplug();
    rig.waitLosses(round, "no loss line in round " + std::to_string(round));
    rig.setAll(round);
    const int waitMs = std::uniform_int_distribution<int>(0, 999)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    const auto plugged = rig.plug();
    if (!rig.restored()) {
        fail("the universe was not restored in round " + std::to_string(round) + " " + rig.whatHappened());
    }
    const auto restored = Clock::now();
    const auto first = rig.firstCommand();
    const Round r{waitMs, msBetween(plugged, first), msBetween(plugged, restored)};
    std::printf("round %2d: cable back %3d ms after the new values; first command after %4.0f ms, universe restored "
                "after %4.0f ms (%3.0f ms on the line)\n",
                round, waitMs, r.lookMs, r.restoreMs, msBetween(first, restored));
    std::fflush(stdout);
    return r;
}

void writePlotData(const fs::path& dir, const std::vector<Round>& each)
{
    std::ofstream out(dir / "replug-rounds.dat");
    out << "# round look_ms restore_ms (plugged back to the first command, and to the universe restored)\n";
    for (std::size_t i = 0; i < each.size(); ++i) {
        out << i + 1 << ' ' << each[i].lookMs << ' ' << each[i].restoreMs << '\n';
    }
}

void printFigures(const std::vector<Round>& each)
{
    std::vector<double> restore;
    std::vector<double> onLine;
    for (const Round& r : each) {
        restore.push_back(r.restoreMs);
        onLine.push_back(r.restoreMs - r.lookMs);
    }
    std::sort(restore.begin(), restore.end());
    std::sort(onLine.begin(), onLine.end());
    std::printf("plug to restored universe (512 channels, %zu rounds): min %.0f ms, median %.0f ms, 90th percentile "
                "%.0f ms, max %.0f ms\n",
                each.size(), restore.front(), restore[restore.size() / 2], restore[restore.size() * 9 / 10],
                restore.back());
    std::printf("first command to restored universe (the restore on the line; 1,536 bytes are 133 ms): min %.0f ms, "
                "median %.0f ms, max %.0f ms\n",
                onLine.front(), onLine[onLine.size() / 2], onLine.back());
}

// The host's CPU while the interface stays out for `outSeconds`.
void cpuWhileOut(ReplugRig& rig, int rounds, int outSeconds)
{
    rig.unplug();
    rig.waitLosses(rounds + 1, "no loss line before the CPU measurement");
    const long cpuBefore = rig.hostCpuMilliseconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(outSeconds));
    const double wall = msBetween(start, Clock::now());
    const long cpu = rig.hostCpuMilliseconds() - cpuBefore;
    std::printf("host CPU while the interface is out (%d s): %ld ms, %.2f %% of a core\n", outSeconds, cpu,
                100.0 * static_cast<double>(cpu) / wall);
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    ReplugRig rig;
    rig.setAll(0);
    if (!rig.restored()) {
        fail("the first universe never arrived");
    }
    std::vector<Round> each;
    std::mt19937 random(13);
    for (int round = 1; round <= options.rounds; ++round) {
        each.push_back(measureRound(rig, round, random));
    }
    if (!options.plotDir.empty()) {
        writePlotData(options.plotDir, each);
    }
    printFigures(each);
    cpuWhileOut(rig, options.rounds, options.outSeconds);
    return 0;
}
