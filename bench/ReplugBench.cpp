// An interface that comes and goes, measured: the built plugin file in
// quillon-host against the emulator on a pseudo-terminal, paced at the line's
// 11,520 bytes a second each way. For each round the cable is pulled, all 512
// channels get new values while it is out, and the cable is put back after a
// random wait; the time from plugging in to the emulator holding the host's
// values is the figure, split into the wait for the link's look (plugged to
// the first command the interface takes in) and the restore on the line (the
// first command to the last value). Then the host's CPU while the interface
// stays out. Prints one line per round and one per figure.
//
//   quillon-replug-bench [--rounds N] [--out-seconds S] [--plot-data DIR]
//
// --plot-data DIR writes each round's times to DIR/replug-rounds.dat.
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/Text.h"

#include "Emulator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quillon::test::ChildProcess;
using quillon::test::count;
using quillon::test::eventually;
using quillon::test::EventuallyLimit;
using quillon::test::readFile;

namespace {

// The emulator is polled often: the time to a restored universe is what is
// measured.
constexpr std::chrono::milliseconds Poll = 1ms;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "quillon-replug-bench: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 10;
    int outSeconds = 10;
    fs::path plotDir;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--out-seconds") {
            outSeconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--plot-data") {
            plotDir = argv[i + 1];
        } else {
            fail("unknown option " + arg);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/quillon-replug-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        fail("no temporary folder");
    }
    const fs::path root = pattern;
    fs::create_directories(root / "plugin");
    fs::copy_file(QUILLON_PLUGIN_PATH, root / "plugin" / "Quillon.so");
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    const fs::path ports = root / "ports";
    const fs::path log = root / "plugin" / "Quillon.log";

    quillon::emu::EmulatorOptions options;
    options.loopback = false;  // no DMX-In traffic: only the output is measured
    options.paced = true;      // restore times are line times
    // The first command after a plug: the link's look has found the port.
    std::atomic<Clock::rep> firstCommand{0};
    options.trace = [&](const std::string&) {
        Clock::rep none = 0;
        firstCommand.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    };
    quillon::emu::Emulator emulator(options);
    quillon::emu::linkComPort(ports, 1, emulator.start());

    ChildProcess host({QUILLON_HOST_PATH, "--plugin", (root / "plugin" / "Quillon.so").string()},
                      {{"HOME", root.string()},
                       {"PATH", "/usr/bin:/bin"},
                       {"XDG_CONFIG_HOME", (root / "config").string()},
                       {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                       {"QT_QPA_PLATFORM", "offscreen"},
                       {"QUILLON_PORTS_DIR", ports.string()}});
    const auto sync = [&] {
        host.send("name");
        if (!host.expectLine("name -> Quillon - USB DMX Interface")) {
            fail("the host stopped answering:\n" + host.errorText());
        }
    };
    host.send("init");
    host.send("enable");
    sync();

    std::array<std::uint8_t, 512> wanted{};
    const auto setAll = [&](int round) {
        for (int channel = 1; channel <= 512; ++channel) {
            const int value = (channel * 7 + round * 13) % 256;
            wanted[static_cast<std::size_t>(channel - 1)] = static_cast<std::uint8_t>(value);
            host.send("set " + std::to_string(channel) + " " + std::to_string(value));
        }
        sync();
    };
    setAll(0);
    if (!eventually([&] { return emulator.universe() == wanted; }, EventuallyLimit, Poll)) {
        fail("the first universe never arrived");
    }

    struct Round {
        int phaseMs;
        double lookMs;     // plugged to the first command
        double restoreMs;  // plugged to the universe restored
    };
    std::vector<Round> each;
    std::vector<double> restore;
    const auto msSince = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    std::mt19937 random(13);
    std::uniform_int_distribution<int> phase(0, 999);
    // Pulling the cable takes the COM link away first, as quillon-emu does:
    // a link left to a freed pseudo-terminal could lead to another one.
    const auto unplug = [&] {
        quillon::emu::unlinkComPort(ports, 1, emulator.devicePath());
        emulator.unplug();
    };
    for (int round = 1; round <= rounds; ++round) {
        unplug();
        if (!eventually([&] { return count(readFile(log), "DMXError=Lost HW") == static_cast<std::size_t>(round); },
                        EventuallyLimit, Poll)) {
            fail("no loss line in round " + std::to_string(round));
        }
        setAll(round);
        // A cable goes back in at any moment of the link's one-second look.
        const int waitMs = phase(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        firstCommand = 0;
        const auto plugged = Clock::now();
        quillon::emu::linkComPort(ports, 1, emulator.plug());
        if (!eventually([&] { return emulator.universe() == wanted; }, EventuallyLimit, Poll)) {
            std::string lines;
            const std::string text = readFile(log);
            std::size_t at = text.size();
            for (int n = 0; n < 40 && at != std::string::npos && at > 0; ++n) {
                at = text.rfind('\n', at - 1);
            }
            const auto s = emulator.stats();
            fail("the universe was not restored in round " + std::to_string(round) +
                 " (emulator: " + std::to_string(s.commands) + " commands, " + std::to_string(s.hostCloses) +
                 " closes)\n" + text.substr(at == std::string::npos ? 0 : at));
        }
        const auto restored = Clock::now();
        const Clock::time_point first{Clock::duration{firstCommand.load()}};
        each.push_back({waitMs, msSince(plugged, first), msSince(plugged, restored)});
        restore.push_back(each.back().restoreMs);
        std::printf(
            "round %2d: cable back %3d ms after the new values; first command after %4.0f ms, universe restored "
            "after %4.0f ms (%3.0f ms on the line)\n",
            round, waitMs, each.back().lookMs, each.back().restoreMs, msSince(first, restored));
        std::fflush(stdout);
    }
    if (!plotDir.empty()) {
        std::ofstream out(plotDir / "replug-rounds.dat");
        out << "# round look_ms restore_ms (plugged back to the first command, and to the universe restored)\n";
        for (std::size_t i = 0; i < each.size(); ++i) {
            out << i + 1 << ' ' << each[i].lookMs << ' ' << each[i].restoreMs << '\n';
        }
    }
    std::vector<double> onLine;
    for (const Round& r : each) {
        onLine.push_back(r.restoreMs - r.lookMs);
    }
    std::sort(restore.begin(), restore.end());
    std::sort(onLine.begin(), onLine.end());
    std::printf("plug to restored universe (512 channels, %d rounds): min %.0f ms, median %.0f ms, 90th percentile "
                "%.0f ms, max %.0f ms\n",
                rounds, restore.front(), restore[restore.size() / 2], restore[restore.size() * 9 / 10], restore.back());
    std::printf("first command to restored universe (the restore on the line; 1,536 bytes are 133 ms): min %.0f ms, "
                "median %.0f ms, max %.0f ms\n",
                onLine.front(), onLine[onLine.size() / 2], onLine.back());

    unplug();
    if (!eventually([&] { return count(readFile(log), "DMXError=Lost HW") == static_cast<std::size_t>(rounds + 1); },
                    EventuallyLimit, Poll)) {
        fail("no loss line before the CPU measurement");
    }
    const long cpuBefore = host.cpuMilliseconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(outSeconds));
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const long cpu = host.cpuMilliseconds() - cpuBefore;
    std::printf("host CPU while the interface is out (%d s): %ld ms, %.2f %% of a core\n", outSeconds, cpu,
                100.0 * static_cast<double>(cpu) / wall);

    host.send("term");
    host.closeInput();
    host.waitExit();
    fs::remove_all(root);
    return 0;
}
