// Figure "flood": the interface floods DMX-In at the line's full rate while
// the host's handler takes about 1 ms a value (it sleeps, as quillon-host's
// `dmxin-work 1` does). For --memory-seconds, --flood-samples SetChannel
// calls, one at a time, each timed from the moment the host wanted to make it
// (its turn in its own loop included) to the value in the emulator's trace,
// the host's resident memory every second, and the part of the host's thread
// the plugin's events held (BenchApplication) with the longest of them; then
// --flood-rounds rounds of Disable, timed to the trace of both directions
// switched off (Enable again after each, and the flood back in before the
// next).
#include "line/LineFigures.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include <sys/resource.h>

namespace quillon::bench {
namespace {

constexpr auto HandlerWork = 1ms;  // the host's own work for each DMX-In value
constexpr double GoalMs = 100;
constexpr auto Limit = 10s;  // a host without its turn waits for the flood's end

// The calling thread's CPU time (ms), how often it gave way (waited in a
// system call) or was put aside for other work; and how long it was ready to
// run but waited for a processor (the scheduler's own count).
struct ThreadUsage {
    double cpuMs = 0;
    long waited = 0;
    long preempted = 0;
    double readyMs = 0;
    static ThreadUsage now()
    {
        rusage u{};
        ::getrusage(RUSAGE_THREAD, &u);
        unsigned long long onCpuNs = 0;
        unsigned long long readyNs = 0;
        if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
            if (std::fscanf(f, "%llu %llu", &onCpuNs, &readyNs) != 2) {
                readyNs = 0;
            }
            std::fclose(f);
        }
        return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
                    static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3,
                u.ru_nvcsw, u.ru_nivcsw, static_cast<double>(readyNs) / 1e6};
    }
};

// When each value reached the host's handler: what the host's thread did
// while a call waited for its turn. Written in place (the memory is touched
// before the flood, so it does not count as the host's growth).
class HandlerTimes {
public:
    explicit HandlerTimes(std::size_t capacity) : handled_(capacity) {}
    void note()
    {
        if (count_ < handled_.size()) {
            handled_[count_++] = Clock::now();
        }
    }
    // The values handled in [from, to] and the longest time between two of
    // them (or from `from` to the first, or the last to `to`).
    std::pair<long, double> in(Clock::time_point from, Clock::time_point to) const
    {
        const auto end = handled_.begin() + static_cast<std::ptrdiff_t>(count_);
        const auto first = std::lower_bound(handled_.begin(), end, from);
        const auto last = std::upper_bound(first, end, to);
        double gap = 0;
        auto previous = from;
        for (auto it = first; it != last; ++it) {
            gap = std::max(gap, msBetween(previous, *it));
            previous = *it;
        }
        gap = std::max(gap, msBetween(previous, to));
        return {static_cast<long>(last - first), gap};
    }

private:
    std::vector<Clock::time_point> handled_;
    std::size_t count_ = 0;
};

// The bench's own turns of the loop, and the calls that waited 50 ms or more
// for theirs (the first 12), with what the thread did meanwhile.
class TurnWatch {
public:
    explicit TurnWatch(const HandlerTimes& handled) : handled_(handled) {}
    void turn()
    {
        turnBegan_ = Clock::now();
        usageThen_ = ThreadUsage::now();
        turnLoop();
    }
    // A call due at `due` and made at `called`.
    void note(const char* what, Clock::time_point due, Clock::time_point called)
    {
        turnValues_.push_back(static_cast<double>(handled_.in(due, called).first));
        const double ms = msBetween(due, called);
        if (ms < 50 || slowShown_ >= 12) {
            return;
        }
        ++slowShown_;
        const auto [values, gap] = handled_.in(due, called);
        const ThreadUsage usage = ThreadUsage::now();
        slowTurns_ +=
            std::string("  ") + what + " waited " + fixed(ms, 1) + " ms for its turn: " + std::to_string(values) +
            " values handled meanwhile, the longest time between two " + fixed(gap, 1) +
            " ms; in the loop's turn that held it (" + fixed(msBetween(turnBegan_, called), 1) +
            " ms) the thread ran " + fixed(usage.cpuMs - usageThen_.cpuMs, 1) + " ms, waited in a system call " +
            std::to_string(usage.waited - usageThen_.waited) + " times, was put aside " +
            std::to_string(usage.preempted - usageThen_.preempted) + " times, was ready but waited for a " +
            "processor " + fixed(usage.readyMs - usageThen_.readyMs, 1) + " ms\n";
    }
    void print() const
    {
        std::printf("flood: DMX-In values the host's handler took while a call waited for its turn: p50 %.0f, max "
                    "%.0f\n",
                    quantile(turnValues_, 0.5), quantile(turnValues_, 1.0));
        std::printf("flood: calls that waited 50 ms or more for their turn (the first 12):\n%s", slowTurns_.c_str());
    }

private:
    const HandlerTimes& handled_;
    // The last turn of the loop the bench began: when, and the thread's
    // usage then. A call that was due during a turn waited for its end.
    Clock::time_point turnBegan_ = Clock::now();
    ThreadUsage usageThen_ = ThreadUsage::now();
    std::vector<double> turnValues_;  // DMX-In values handled while a call waited for its turn
    std::string slowTurns_;
    int slowShown_ = 0;
};

// Part one's figures: SetChannel calls spread over the flood.
struct SetSamples {
    std::vector<double> turnMs;  // from the moment the host wanted to call to the call
    std::vector<double> callMs;  // the call itself
    std::vector<double> wireMs;  // from the moment the host wanted to call to the value at the interface
    std::vector<std::pair<double, long>> rss;
    double elapsed = 0;
    double pluginShare = 0;   // the plugin's events' part of the host's thread (the handler's work inside them too)
    double handlerShare = 0;  // the host's DMX-In handler's part of it
    double longestEventMs = 0;
};

// Part two's figures: Disable during the flood.
struct DisableRounds {
    std::vector<double> offMs;      // from the moment the host wanted to call to tx and rx off
    std::vector<double> disableMs;  // the Disable call itself
    std::vector<double> turnMs;     // from the moment the host wanted to call to the call
};

class FloodBench {
public:
    explicit FloodBench(const Context& c)
        : c_(c),
          rig_(c, false, true),
          handled_(static_cast<std::size_t>(c.memorySeconds + c.floodRounds * 4 + 60) * 4000),
          watch_(handled_)
    {
        rig_.helper.setOnDmxIn([this](int, int) {
            const auto start = Clock::now();
            handled_.note();
            std::this_thread::sleep_for(HandlerWork);
            handlerTime_ += Clock::now() - start;
        });
    }
    ~FloodBench()
    {
        rig_.emulator.send("flood 0");
        rig_.helper.setOnDmxIn(nullptr);
    }
    FloodBench(const FloodBench&) = delete;
    FloodBench& operator=(const FloodBench&) = delete;

    void start();
    SetSamples setSamples();
    DisableRounds disableRounds();
    const TurnWatch& watch() const { return watch_; }

private:
    std::optional<Clock::time_point> waitOnWire(int channel, int value, SetSamples& samples, Clock::time_point t0,
                                                Clock::time_point& nextRss);
    std::optional<Clock::time_point> bothOff(std::size_t& seen);
    bool rxOn(std::size_t& seen);

    const Context& c_;
    LineRig rig_;
    HandlerTimes handled_;
    TurnWatch watch_;
    std::size_t seen_ = 0;  // arrivals looked at
    Clock::duration handlerTime_{};
};

void FloodBench::start()
{
    const int floodSeconds = c_.memorySeconds + c_.floodRounds * 4 + 60;
    rig_.emulator.send("flood " + std::to_string(floodSeconds));
    if (!rig_.emulator.line("ok flood", 10s)) {
        fail("quillon-emu did not start the flood");
    }
    rig_.emulator.startRecording();
    if (!runUntil([&] { return rig_.helper.received() >= 200; }, Limit)) {
        fail("no DMX-In reached the host");
    }
}

// The moment the value reached the interface, sampling the resident memory
// on its clock meanwhile.
std::optional<Clock::time_point> FloodBench::waitOnWire(int channel, int value, SetSamples& samples,
                                                        Clock::time_point t0, Clock::time_point& nextRss)
{
    std::optional<Clock::time_point> onWire;
    runUntil(
        [&] {
            for (const Arrival& a : rig_.emulator.arrivalsFrom(seen_)) {
                ++seen_;
                if (a.channel == channel && a.value == value) {
                    onWire = a.at;
                }
            }
            if (Clock::now() >= nextRss) {
                nextRss += 1s;
                samples.rss.emplace_back(seconds(Clock::now() - t0), residentKb());
            }
            return onWire.has_value();
        },
        Limit);
    return onWire;
}

// Part one: SetChannel calls spread over the flood, one at a time, each at
// a moment the host chose; the resident memory every second.
SetSamples FloodBench::setSamples()
{
    SetSamples samples;
    const auto start = rig_.emulator.stats();
    const std::uint64_t valuesBefore = rig_.helper.received();
    const double cpu0 = processCpuSeconds();
    BenchApplication::resetDispatched();
    const Clock::duration handlerTime0 = handlerTime_;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(c_.memorySeconds);
    const auto every =
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(c_.memorySeconds)) / (c_.floodSamples + 1);
    auto nextRss = t0;
    int sample = 0;
    while (Clock::now() < end) {
        const auto now = Clock::now();
        if (now >= nextRss) {
            nextRss += 1s;
            samples.rss.emplace_back(seconds(now - t0), residentKb());
        }
        const auto due = t0 + every * (sample + 1);
        if (sample >= c_.floodSamples || now < due) {
            watch_.turn();
            continue;
        }
        const int channel = 1 + (sample * 37) % 512;
        const int value = 1 + sample % 255;
        const auto called = Clock::now();
        rig_.session.set(channel, value);
        const auto returned = Clock::now();
        const auto onWire = waitOnWire(channel, value, samples, t0, nextRss);
        if (!onWire) {
            fail("a value set during the flood did not reach the interface within 10 s");
        }
        samples.turnMs.push_back(msBetween(due, called));
        watch_.note("SetChannel", due, called);
        samples.callMs.push_back(msBetween(called, returned));
        samples.wireMs.push_back(msBetween(due, *onWire));
        ++sample;
    }
    samples.elapsed = seconds(Clock::now() - t0);
    const Dispatched dispatched = BenchApplication::dispatched();
    samples.pluginShare = seconds(dispatched.total) / samples.elapsed;
    samples.handlerShare = seconds(handlerTime_ - handlerTime0) / samples.elapsed;
    samples.longestEventMs = seconds(dispatched.longest) * 1000.0;
    const double cpu = processCpuSeconds() - cpu0;
    const auto stop = rig_.emulator.stats();
    const double inPerSecond = static_cast<double>(stop.out - start.out) / samples.elapsed;
    const double valuesPerSecond = static_cast<double>(rig_.helper.received() - valuesBefore) / samples.elapsed;
    std::printf("flood: %.0f bytes/s from the interface (%.0f value messages/s), %.0f DMX-In values/s reached the "
                "host's handler; the host's CPU %.1f s in %.1f s\n",
                inPerSecond, inPerSecond / 3.0, valuesPerSecond, cpu, samples.elapsed);
    std::printf("flood: %zu SetChannel samples, due -> value at the interface: %s\n", samples.wireMs.size(),
                spread(samples.wireMs).c_str());
    std::printf("flood:   of which due -> the host's call (its turn in its loop): %s; the call itself: %s\n",
                spread(samples.turnMs).c_str(), spread(samples.callMs).c_str());
    std::printf("flood: the plugin's events held the host's thread %.1f%% of the time (%llu events, the longest "
                "%.1f ms), the host's DMX-In handler's work inside them %.1f%%\n",
                samples.pluginShare * 100.0, static_cast<unsigned long long>(dispatched.events), samples.longestEventMs,
                samples.handlerShare * 100.0);
    return samples;
}

// The moment the interface took the later of "tx off" and "rx off" (looking
// at the switches from `seen` on), or nothing after the limit.
std::optional<Clock::time_point> FloodBench::bothOff(std::size_t& seen)
{
    std::optional<Clock::time_point> txOff;
    std::optional<Clock::time_point> rxOff;
    const bool off = runUntil(
        [&] {
            for (const Switch& s : rig_.emulator.switchesFrom(seen)) {
                ++seen;
                if (s.what == "tx off") {
                    txOff = s.at;
                } else if (s.what == "rx off") {
                    rxOff = s.at;
                }
            }
            return txOff && rxOff;
        },
        Limit);
    return off ? std::optional(std::max(*txOff, *rxOff)) : std::nullopt;
}

// Whether the interface took "rx on" within the limit.
bool FloodBench::rxOn(std::size_t& seen)
{
    bool on = false;
    return runUntil(
        [&] {
            for (const Switch& s : rig_.emulator.switchesFrom(seen)) {
                ++seen;
                on = on || s.what == "rx on";
            }
            return on;
        },
        Limit);
}

// Part two: Disable, timed to both directions switched off at the
// interface; Enable again and let the flood fill the host's input again
// before the next round.
DisableRounds FloodBench::disableRounds()
{
    DisableRounds rounds;
    std::size_t switchesSeen = rig_.emulator.switchesFrom(0).size();
    for (int round = 0; round < c_.floodRounds; ++round) {
        const std::uint64_t valuesAtEnable = rig_.helper.received();
        // At least 2 s of flood and 200 values taken, then a moment of the
        // host's choosing in the next half second.
        runUntil([&] { return rig_.helper.received() >= valuesAtEnable + 200; }, Limit);
        runFor(2000ms + std::chrono::milliseconds((round * 137) % 500));
        const auto due = Clock::now() + 1ms;
        while (Clock::now() < due) {
            watch_.turn();
        }
        const auto called = Clock::now();
        rig_.session.disable();
        const auto returned = Clock::now();
        const auto off = bothOff(switchesSeen);
        if (!off) {
            fail("Disable did not switch the interface off within 10 s");
        }
        rounds.turnMs.push_back(msBetween(due, called));
        watch_.note("Disable", due, called);
        rounds.disableMs.push_back(msBetween(called, returned));
        rounds.offMs.push_back(msBetween(due, *off));
        rig_.session.enable();
        if (!rxOn(switchesSeen)) {
            fail("Enable did not switch DMX-In on again within 10 s");
        }
    }
    std::printf("flood: %zu Disable rounds, due -> tx and rx off at the interface: %s\n", rounds.offMs.size(),
                spread(rounds.offMs).c_str());
    std::printf("flood:   of which due -> the host's call: %s; the Disable call itself: %s\n",
                spread(rounds.turnMs).c_str(), spread(rounds.disableMs).c_str());
    return rounds;
}

const char* goal(double ms) { return ms <= GoalMs ? "met (<= 100 ms)" : "MISSED (<= 100 ms)"; }

// The rows of the times of both parts, then the host's resident memory from
// the fifth second on.
void report(const SetSamples& samples, const DisableRounds& rounds)
{
    const std::string setLimit = fixed(3 * ByteMicros / 1000.0, 2) + " ms (3 bytes)";
    const std::string offLimit = fixed(6 * ByteMicros / 1000.0, 2) + " ms (6 bytes)";
    const auto& wire = samples.wireMs;
    const auto& off = rounds.offMs;
    addRow({"flood: SetChannel -> wire, p50", setLimit, fixed(quantile(wire, 0.5), 1) + " ms", "", ""});
    addRow({"flood: SetChannel -> wire, p99", setLimit, fixed(quantile(wire, 0.99), 1) + " ms", "",
            goal(quantile(wire, 0.99))});
    addRow({"flood: SetChannel -> wire, max", setLimit, fixed(quantile(wire, 1.0), 1) + " ms", "",
            goal(quantile(wire, 1.0))});
    addRow({"flood: Disable -> tx and rx off, p50", offLimit, fixed(quantile(off, 0.5), 1) + " ms", "", ""});
    addRow({"flood: Disable -> tx and rx off, p99", offLimit, fixed(quantile(off, 0.99), 1) + " ms", "",
            goal(quantile(off, 0.99))});
    addRow({"flood: Disable -> tx and rx off, max", offLimit, fixed(quantile(off, 1.0), 1) + " ms", "",
            goal(quantile(off, 1.0))});
    addRow({"flood: plugin's events' share of the host's thread", "", fixed(samples.pluginShare * 100.0, 1) + "%", "",
            samples.pluginShare <= 0.5 ? "met (<= 50%)" : "MISSED (<= 50%)"});
    addRow({"flood: longest plugin event on the host's thread", "", fixed(samples.longestEventMs, 1) + " ms", "",
            goal(samples.longestEventMs)});
    reportMemory("flood", "flood", samples.rss, samples.elapsed);
}

}  // namespace

void flood(const Context& c)
{
    FloodBench bench(c);
    bench.start();
    const SetSamples samples = bench.setSamples();
    const DisableRounds rounds = bench.disableRounds();
    bench.watch().print();
    report(samples, rounds);
}

}  // namespace quillon::bench
