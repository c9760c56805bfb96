// quillon-ola measured through a real olad: a console (this program, through
// olad's client API) sends a full universe that changes every channel in
// every frame, 44 frames a second, to quillon-ola with the built plugin file,
// against the emulator on a pseudo-terminal paced at the line's 11,520 bytes
// a second. Each channel's staleness at the interface is sampled every 5 ms
// over all 512 channels (as the line bench's overload figure does), and the
// bridge's CPU is read from the system. Then, on a free line (the emulator
// unpaced, one channel changing every 25 ms), the time from olad handing a
// frame to the bridge to the plugin's SetChannel having written its command
// to the port (the bridge's --timing lines, on the steady clock both
// processes share), and from the console's send to the emulator reading it. Between the two, the
// bridge's CPU for a third as long with frames that change nothing (its own
// work, without the plugin's).
//
//   quillon-ola-bench [--seconds N] [--samples N]
//
// As root it runs in a network namespace of its own and olad as an
// unprivileged user, as the tests do.
#include "OlaDaemon.h"

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/HostEnvironment.h"
#include "support/TempFolder.h"

#include "Emulator.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quillon::test::ChildProcess;
using quillon::test::eventually;
using quillon::test::OlaDaemon;
using quillon::test::OlaTestClient;

namespace {

constexpr int Channels = 512;
constexpr auto FramePeriod = std::chrono::microseconds(1000000 / 44);
constexpr auto SampleEvery = 5ms;
constexpr auto FreeLineEvery = 25ms;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "quillon-ola-bench: %s\n", what.c_str());
    std::exit(1);
}

struct Take {
    Clock::time_point at;
    int channel = 0;
    int value = 0;
};

// What the interface took in, stamped as the emulator's thread reads it.
class Wire {
public:
    void note(const std::string& line)
    {
        const std::size_t at = line.find(" set ");
        if (at == std::string::npos) {
            return;
        }
        Take take{Clock::now()};
        if (std::sscanf(line.c_str() + at, " set %d %d", &take.channel, &take.value) != 2) {
            return;
        }
        const std::lock_guard lock(mutex_);
        takes_.push_back(take);
    }
    std::vector<Take> takes()
    {
        const std::lock_guard lock(mutex_);
        return takes_;
    }
    void clear()
    {
        const std::lock_guard lock(mutex_);
        takes_.clear();
    }
    bool holds(int channel, int value)
    {
        const std::lock_guard lock(mutex_);
        return std::any_of(takes_.rbegin(), takes_.rend(),
                           [&](const Take& take) { return take.channel == channel && take.value == value; });
    }

private:
    std::mutex mutex_;
    std::vector<Take> takes_;
};

int frameValue(std::size_t frame) { return static_cast<int>(frame % 255) + 1; }

double percentile(std::vector<double>& values, double share)
{
    if (values.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each channel's staleness every 5 ms from the first frame to the last: 0
// while the interface holds the newest value sent, otherwise the time since
// the first value sent that it does not hold yet.
std::vector<double> staleness(const std::vector<Clock::time_point>& sent, const std::vector<Take>& takes)
{
    std::array<std::vector<Take>, Channels> byChannel;
    for (const Take& take : takes) {
        if (take.channel >= 1 && take.channel <= Channels) {
            byChannel[static_cast<std::size_t>(take.channel - 1)].push_back(take);
        }
    }
    std::vector<double> samples;
    for (std::size_t c = 0; c < Channels; ++c) {
        const std::vector<Take>& seen = byChannel[c];
        std::size_t taken = 0;   // takes before the sample
        std::size_t newest = 0;  // frames sent before the sample
        for (Clock::time_point s = sent.front(); s <= sent.back() + FramePeriod; s += SampleEvery) {
            while (taken < seen.size() && seen[taken].at <= s) {
                ++taken;
            }
            while (newest < sent.size() && sent[newest] <= s) {
                ++newest;
            }
            const int held = taken > 0 ? seen[taken - 1].value : 0;
            // The newest frame whose value the interface holds.
            std::size_t k = newest;
            while (k > 0 && newest - k < 255 && frameValue(k - 1) != held) {
                --k;
            }
            const bool holdsOne = k > 0 && frameValue(k - 1) == held;
            if (holdsOne && k == newest) {
                samples.push_back(0);
            } else {
                samples.push_back(ms(s - sent[holdsOne ? k : 0]));
            }
        }
    }
    return samples;
}

struct Run {
    quillon::test::TempFolder root{"ola-bench"};
    std::unique_ptr<OlaDaemon> olad;
    std::unique_ptr<quillon::emu::Emulator> emulator;
    std::unique_ptr<ChildProcess> bridge;
    fs::path timing = root / "timing.txt";
    Wire wire;
};

void start(Run& run)
{
    if (const std::optional<std::string> why = quillon::test::oladMissing()) {
        fail(*why);
    }
    if (const std::optional<std::string> why = quillon::test::enterOwnNetwork()) {
        std::fprintf(stderr, "quillon-ola-bench: olad on a free port of this machine's loopback (%s)\n", why->c_str());
    }
    run.olad = std::make_unique<OlaDaemon>(quillon::test::OladSettings{});
    std::string why;
    if (!run.olad->start(why)) {
        fail(why);
    }
    fs::create_directories(run.root / "plugin");
    fs::copy_file(QUILLON_PLUGIN_PATH, run.root / "plugin" / "Quillon.so");
    for (const char* folder : {"runtime", "tmp"}) {
        fs::create_directories(run.root / folder);
        fs::permissions(run.root / folder, fs::perms::owner_all);
    }
    quillon::emu::EmulatorOptions options;
    options.paced = true;
    options.loopback = false;
    options.trace = [&run](const std::string& line) { run.wire.note(line); };
    run.emulator = std::make_unique<quillon::emu::Emulator>(options);
    quillon::emu::linkComPort(run.root / "ports", 1, run.emulator->start());
    run.bridge = std::make_unique<ChildProcess>(
        std::vector<std::string>{QUILLON_OLA_PATH, "--plugin", (run.root / "plugin" / "Quillon.so").string(),
                                 "--universe", "1", "--ola-port", std::to_string(run.olad->port()), "--timing",
                                 run.timing.string()},
        quillon::test::hostEnvironment(run.root.path()));
}

// A universe of zeros, until the interface holds it.
void firstFrame(Run& run, OlaTestClient& console)
{
    const std::vector<std::uint8_t> zeros(Channels, 0);
    const auto deadline = Clock::now() + 20s;
    while (!run.wire.holds(Channels, 0)) {
        if (Clock::now() > deadline || run.bridge->outputEnded()) {
            fail("the bridge took no frame: " + run.bridge->errorText());
        }
        console.send(1, zeros);
        eventually([&] { return run.wire.holds(Channels, 0); }, 200ms);
    }
}

void show(Run& run, OlaTestClient& console, int seconds)
{
    const std::size_t frames = static_cast<std::size_t>(seconds) * 44;
    std::vector<Clock::time_point> sent;
    sent.reserve(frames);
    std::vector<std::uint8_t> values(Channels);
    run.wire.clear();
    const long cpuBefore = run.bridge->cpuMilliseconds();
    const Clock::time_point begin = Clock::now();
    for (std::size_t k = 0; k < frames; ++k) {
        std::this_thread::sleep_until(begin + FramePeriod * k);
        std::fill(values.begin(), values.end(), static_cast<std::uint8_t>(frameValue(k)));
        sent.push_back(Clock::now());
        if (!console.send(1, values)) {
            fail("olad did not take frame " + std::to_string(k));
        }
    }
    const Clock::time_point end = Clock::now();
    const long cpu = run.bridge->cpuMilliseconds() - cpuBefore;
    std::this_thread::sleep_for(300ms);
    const std::vector<Take> takes = run.wire.takes();
    std::vector<double> samples = staleness(sent, takes);
    const double wall = ms(end - begin) / 1000;
    const double p50 = percentile(samples, 0.5);
    const double p99 = percentile(samples, 0.99);
    const double max = *std::max_element(samples.begin(), samples.end());
    std::printf("show: %zu frames of %d channels at 44/s for %.1f s\n", frames, Channels, wall);
    std::printf("staleness (5 ms samples x %d channels, %zu samples): p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
                Channels, samples.size(), p50, p99, max);
    std::printf("commands at the interface: %.0f/s (the line carries 3,840/s)\n",
                static_cast<double>(takes.size()) / wall);
    std::printf("bridge CPU: %.2f s in %.1f s, %.1f%% of a core\n", static_cast<double>(cpu) / 1000, wall,
                static_cast<double>(cpu) / 10 / wall);
}

// The bridge's own work: the same frame 44 times a second, so nothing reaches
// the plugin.
void unchangedFrames(Run& run, OlaTestClient& console, int seconds)
{
    const std::vector<std::uint8_t> values(Channels, 7);
    console.send(1, values);
    std::this_thread::sleep_for(300ms);  // its changes are carried
    const long cpuBefore = run.bridge->cpuMilliseconds();
    const Clock::time_point begin = Clock::now();
    const std::size_t frames = static_cast<std::size_t>(seconds) * 44;
    for (std::size_t k = 0; k < frames; ++k) {
        std::this_thread::sleep_until(begin + FramePeriod * k);
        console.send(1, values);
    }
    const double wall = ms(Clock::now() - begin) / 1000;
    const long cpu = run.bridge->cpuMilliseconds() - cpuBefore;
    std::printf("bridge CPU, the same full frame 44 times a second for %.1f s (no SetChannel): %.2f s, %.2f%% of a "
                "core\n",
                wall, static_cast<double>(cpu) / 1000, static_cast<double>(cpu) / 10 / wall);
}

// One line of the bridge's --timing file: channel 1's value, when olad
// handed the frame over, when the plugin's thread took it and when its
// SetChannel calls had returned.
struct Stamp {
    int value = 0;
    Clock::time_point arrived;
    Clock::time_point taken;
    Clock::time_point done;
};

// The frames that reached the plugin, from the timing file's `offset` on.
std::vector<Stamp> stampsFrom(const fs::path& file, std::uintmax_t offset)
{
    std::vector<Stamp> stamps;
    std::FILE* in = std::fopen(file.c_str(), "re");
    if (in == nullptr) {
        return stamps;
    }
    std::fseek(in, static_cast<long>(offset), SEEK_SET);
    int value = 0;
    long long arrived = 0;
    long long taken = 0;
    long long done = 0;
    int calls = 0;
    const auto at = [](long long ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); };
    while (std::fscanf(in, "%d %lld %lld %lld %d", &value, &arrived, &taken, &done, &calls) == 5) {
        if (calls > 0) {
            stamps.push_back({value, at(arrived), at(taken), at(done)});
        }
    }
    std::fclose(in);
    return stamps;
}

void printFigure(const char* what, std::vector<double> latencies)
{
    const double max = *std::max_element(latencies.begin(), latencies.end());
    const double p50 = percentile(latencies, 0.5);
    const double p99 = percentile(latencies, 0.99);
    std::printf("%s (%zu samples): p50 %.0f us, p99 %.0f us, max %.0f us\n", what, latencies.size(), p50, p99, max);
}

// One channel changed every 25 ms on a free line: from olad handing the frame
// to the bridge to the plugin's SetChannel having written its command to the
// port (the bridge's timing lines), to the emulator reading it from the
// pseudo-terminal, and from the console's send to the emulator.
void freeLine(Run& run, OlaTestClient& console, int samples)
{
    run.emulator->setPaced(false);
    std::this_thread::sleep_for(300ms);  // what the show left on the line is carried
    const std::uintmax_t offset = fs::file_size(run.timing);
    std::vector<std::uint8_t> values(Channels, 0);
    std::vector<Clock::time_point> sentAt;
    std::vector<Clock::time_point> takenAt;
    for (int i = 0; i < samples; ++i) {
        const int value = i % 2 == 0 ? 200 : 100;
        values[0] = static_cast<std::uint8_t>(value);
        run.wire.clear();
        sentAt.push_back(Clock::now());
        console.send(1, values);
        if (!eventually([&] { return run.wire.holds(1, value); }, 5s, 0ms)) {
            fail("a frame on a free line did not reach the interface");
        }
        takenAt.push_back(run.wire.takes().back().at);
        std::this_thread::sleep_for(FreeLineEvery);
    }
    std::vector<Stamp> stamps;
    eventually(
        [&] {
            stamps = stampsFrom(run.timing, offset);
            return stamps.size() >= sentAt.size();
        },
        2s);
    std::vector<double> bridge;
    std::vector<double> toThread;
    std::vector<double> calls;
    std::vector<double> toEmulator;
    std::vector<double> consoleToEmulator;
    const bool matched = stamps.size() == sentAt.size();
    for (std::size_t i = 0; i < sentAt.size(); ++i) {
        consoleToEmulator.push_back(ms(takenAt[i] - sentAt[i]) * 1000);
        if (matched && stamps[i].value == (i % 2 == 0 ? 200 : 100)) {
            bridge.push_back(ms(stamps[i].done - stamps[i].arrived) * 1000);
            toThread.push_back(ms(stamps[i].taken - stamps[i].arrived) * 1000);
            calls.push_back(ms(stamps[i].done - stamps[i].taken) * 1000);
            toEmulator.push_back(ms(takenAt[i] - stamps[i].arrived) * 1000);
        }
    }
    if (bridge.size() != sentAt.size()) {
        std::printf("free line: the bridge's timing lines do not match the frames sent (%zu lines for %zu frames)\n",
                    stamps.size(), sentAt.size());
    } else {
        printFigure("free line, olad hands the frame to the bridge -> its command written to the port", bridge);
        printFigure("  of which: olad's frame -> the plugin's thread takes it", toThread);
        printFigure("  of which: the SetChannel call, its log line and port write", calls);
        printFigure("free line, olad hands the frame to the bridge -> the emulator reads the command", toEmulator);
    }
    printFigure("free line, the console hands the frame to olad -> the emulator reads the command", consoleToEmulator);
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 30;
    int samples = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            seconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--samples") {
            samples = std::max(1, std::atoi(argv[i + 1]));
        } else {
            fail("usage: quillon-ola-bench [--seconds N] [--samples N]");
        }
    }
    Run run;
    start(run);
    OlaTestClient console(run.olad->port());
    if (!console.connected()) {
        fail("cannot reach olad");
    }
    firstFrame(run, console);
    show(run, console, seconds);
    unchangedFrames(run, console, std::max(1, seconds / 3));
    freeLine(run, console, samples);
    ::kill(run.bridge->pid(), SIGTERM);
    run.bridge->waitExit(10s);
    return 0;
}
