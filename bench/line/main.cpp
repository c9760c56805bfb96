// quillon-line-bench: the plugin file against the wire.
//
// Loads Quillon.so through its entry points, as a host does (the host's own
// loader and helper object), in a Qt application (offscreen), and drives it
// against quillon-emu running as a separate process on a real
// pseudo-terminal with its line paced at 11,520 bytes a second each way
// (115200 baud, 8N1). Measures, one file each (LineFigures.h):
//
//   sustained  the host changes values as fast as it can for N seconds:
//              channel commands that reached the interface per second
//   cpu-out    the host sends exactly what the line carries (3,840 changes
//              a second) for N seconds: CPU seconds of this process per
//              line-second (the interface's acknowledgements included)
//   cpu-in     the interface sends DMX-In value messages filling its line
//              for N seconds: CPU seconds of this process per line-second
//   roundtrip  SetChannel to the looped-back DMX-In value at the host's
//              helper, one at a time: p50 and p99
//   overload   all 512 channels new values 44 times a second for N
//              seconds: each channel's staleness at the interface (from the
//              host's first value the interface does not hold yet to the
//              sample), sampled every 5 ms over all 512 channels from the
//              emulator's trace of each value it takes in; the longest
//              SetChannel call, commands carried per second, and how soon
//              after the host stops the interface's universe equals the
//              host's last values. --plot-data DIR writes p50, p99 and max
//              of each 100 ms to DIR/overload-staleness.dat; --no-trace
//              leaves the trace (and the staleness) out, to see what
//              observing costs the rest
//   memory     the same overload for --memory-seconds (60): the host's
//              resident memory, sampled every second
//   flood      the interface floods DMX-In at the line's full rate while
//              the host's DMX-In handler takes about 1 ms a value: for
//              --memory-seconds (60), --flood-samples (100) SetChannel
//              calls timed to the wire, the host's resident memory
//              every second and the part of the host's thread the
//              plugin's events held; then --flood-rounds (20) rounds of
//              Disable, timed to both directions switched off
//
// Everything runs in a temporary folder of its own (plugin copy and its
// log, settings, ports folder); the user's files are never touched.
#include "line/LineFigures.h"

#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace fs = std::filesystem;
using namespace quillon::bench;

namespace {

struct Options {
    std::string plugin = QUILLON_PLUGIN_PATH;
    std::string emulator = QUILLON_EMU_PATH;
    int seconds = 10;
    int samples = 500;
    int memorySeconds = 60;
    int floodSamples = 100;
    int floodRounds = 20;
    fs::path plotDir;
    bool trace = true;
    std::vector<std::string> only;  // the figures to run; empty: all
};

constexpr const char* Usage =
    "usage: quillon-line-bench [--plugin FILE] [--emu FILE] [--seconds N] [--samples N] [--memory-seconds N] "
    "[--flood-samples N] [--flood-rounds N] [--plot-data DIR] [--no-trace] "
    "[sustained|cpu-out|cpu-in|roundtrip|overload|memory|flood]...";

// The options; nothing after --help, which printed the usage.
std::optional<Options> parseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&] {
            if (i + 1 >= argc) {
                fail(arg + " needs a value");
            }
            return std::string(argv[++i]);
        };
        const auto number = [&](int least) { return std::max(least, std::atoi(value().c_str())); };
        if (arg == "--plugin") {
            o.plugin = value();
        } else if (arg == "--emu") {
            o.emulator = value();
        } else if (arg == "--seconds") {
            o.seconds = number(1);
        } else if (arg == "--samples") {
            o.samples = number(10);
        } else if (arg == "--memory-seconds") {
            o.memorySeconds = number(10);
        } else if (arg == "--flood-samples") {
            o.floodSamples = number(10);
        } else if (arg == "--flood-rounds") {
            o.floodRounds = number(1);
        } else if (arg == "--plot-data") {
            o.plotDir = value();
        } else if (arg == "--no-trace") {
            o.trace = false;
        } else if (arg == "--help") {
            std::puts(Usage);
            return std::nullopt;
        } else {
            o.only.push_back(arg);
        }
    }
    return o;
}

// The plugin's settings, data, runtime and ports folders in `folder`, for
// the plugin in this process and the emulator it starts.
void useFolder(const BenchFolder& folder)
{
    const fs::path& root = folder.path();
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("QUILLON_PORTS_DIR", folder.ports().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

void runFigures(const Context& context, const std::vector<std::string>& only)
{
    const std::vector<std::pair<std::string, void (*)(const Context&)>> all = {
        {"sustained", sustained}, {"cpu-out", cpuOut}, {"cpu-in", cpuIn}, {"roundtrip", roundTrip},
        {"overload", overload},   {"memory", memory},  {"flood", flood}};
    for (const auto& [name, run] : all) {
        if (only.empty() || std::find(only.begin(), only.end(), name) != only.end()) {
            std::fflush(stdout);
            run(context);
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const auto options = parseOptions(argc, argv);
    if (!options) {
        return 0;
    }
    try {
        const BenchFolder folder("line-bench", options->plugin);
        useFolder(folder);
        std::signal(SIGPIPE, SIG_IGN);

        int qtArgc = 1;
        char* qtArgv[] = {argv[0], nullptr};
        BenchApplication app(qtArgc, qtArgv);
        QApplication::setQuitOnLastWindowClosed(false);
        QTimer heartbeat;  // keeps the loop waking at least every millisecond, so waits can poll
        BenchApplication::setOwn(&heartbeat);
        heartbeat.start(1);

        quillon::host::PluginLoader plugin;
        std::string why;
        if (!plugin.load(folder.plugin().string(), why)) {
            fail(why);
        }
        const Context context{folder.path(),         options->emulator,      &plugin,          options->seconds,
                              options->samples,      options->memorySeconds, options->plotDir, options->trace,
                              options->floodSamples, options->floodRounds};
        runFigures(context, options->only);

        printRows();
        std::error_code ignored;
        const auto logSize = fs::file_size(folder.log(), ignored);
        std::printf(
            "(log written: %.1f MB; plugin and emulator on a pseudo-terminal paced at 11,520 bytes/s each way)\n",
            static_cast<double>(logSize) / 1e6);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
