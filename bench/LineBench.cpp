// quillon-line-bench: the plugin file against the wire.
//
// Loads Quillon.so through its entry points, as a host does, in a Qt
// application (offscreen), and drives it against quillon-emu running as a
// separate process on a real pseudo-terminal with its line paced at 11,520
// bytes a second each way (115200 baud, 8N1). Measures:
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
//              the host's DMX-In handler takes about 1 ms a value (it
//              sleeps, as quillon-host's `dmxin-work 1` does): for
//              --memory-seconds (60), --flood-samples (100) SetChannel
//              calls, one at a time, each timed from the moment the host
//              wanted to make it (its turn in its own loop included) to the
//              value in the emulator's trace, and the host's resident memory
//              every second; then --flood-rounds (20) rounds of Disable,
//              timed to the trace of both directions switched off (Enable
//              again after each, and the flood back in before the next)
//
// Everything runs in a temporary folder of its own (plugin copy and its
// log, settings, ports folder); the user's files are never touched.
#include "quillon/Quillon.h"
#include "support/ChildProcess.h"
#include "support/PluginFile.h"
#include "support/TempFolder.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double LineBytesPerSecond = 11520.0;
constexpr double CommandsPerSecond = LineBytesPerSecond / 3.0;  // 3,840
constexpr double ByteMicros = 1e6 / LineBytesPerSecond;

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "quillon-line-bench: %s\n", why.c_str());
    std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------------------
// The event loop, turned by hand between the host's calls.

// Keeps the loop waking at least every millisecond, so waits can poll.
QTimer* heartbeat = nullptr;

void turnLoop() { QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents); }

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        turnLoop();
    }
    return true;
}

void runFor(std::chrono::milliseconds time)
{
    const auto end = Clock::now() + time;
    runUntil([&] { return Clock::now() >= end; }, time + 1s);
}

// ---------------------------------------------------------------------------
// quillon-emu as a child process, spoken to through its control lines. A
// thread of ours reads everything it prints: reply lines wait for line(),
// and while recording, each trace line of a channel value is kept with the
// moment it was read, which is when the interface holds that value (the
// emulator traces a command right after storing it) or at most a pause of
// the reader later.

struct Arrival {
    Clock::time_point at;
    int channel;
    int value;
};

// A command that switches the interface ("tx off", "rx on", "reset", ...),
// with the moment it was read.
struct Switch {
    Clock::time_point at;
    std::string what;
};

class EmulatorProcess {
public:
    static constexpr auto ReaderPause = 1ms;
    EmulatorProcess(const std::string& program, const fs::path& portsDir, bool loopback, bool trace)
        : child_(arguments(program, portsDir, loopback, trace), quillon::test::currentEnvironment()),
          out_(child_.takeOutput())
    {
        reader_ = std::thread([this] { readAll(); });
        if (!line("linked ", 10s)) {
            die("quillon-emu did not link COM1");
        }
    }

    ~EmulatorProcess()
    {
        send("quit");
        child_.closeInput();
        child_.waitExit(5s);  // killed when it takes longer
        reader_.join();       // the child's end of the pipe is closed now
        ::close(out_);
    }
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    void send(const std::string& text) { child_.send(text); }

    // The next reply line that starts with `prefix` (others are skipped).
    std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!replies_.empty()) {
                std::string l = std::move(replies_.front());
                replies_.pop_front();
                if (l.rfind(prefix, 0) == 0) {
                    return l;
                }
            }
            if (ended_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                return std::nullopt;
            }
        }
    }

    // Channel values the interface takes in from now on, with their times.
    void startRecording()
    {
        std::lock_guard lock(mutex_);
        arrivals_.clear();
        recording_ = true;
    }
    std::vector<Arrival> stopRecording()
    {
        std::lock_guard lock(mutex_);
        recording_ = false;
        switches_.clear();
        return std::move(arrivals_);
    }
    // While recording: what was recorded so far, from the `from`th entry on.
    std::vector<Arrival> arrivalsFrom(std::size_t from)
    {
        std::lock_guard lock(mutex_);
        return from < arrivals_.size()
                   ? std::vector<Arrival>(arrivals_.begin() + static_cast<std::ptrdiff_t>(from), arrivals_.end())
                   : std::vector<Arrival>{};
    }
    std::vector<Switch> switchesFrom(std::size_t from)
    {
        std::lock_guard lock(mutex_);
        return from < switches_.size()
                   ? std::vector<Switch>(switches_.begin() + static_cast<std::ptrdiff_t>(from), switches_.end())
                   : std::vector<Switch>{};
    }

    struct Stats {
        std::uint64_t commands = 0;
        std::uint64_t sets = 0;
        std::uint64_t in = 0;
        std::uint64_t out = 0;
        std::uint64_t dropped = 0;
    };
    Stats stats()
    {
        send("stats");
        const auto reply = line("stats ", 10s);
        if (!reply) {
            die("no stats from quillon-emu");
        }
        std::istringstream words(*reply);
        Stats s;
        std::string word;
        while (words >> word) {
            std::uint64_t* field = word == "commands"  ? &s.commands
                                   : word == "sets"    ? &s.sets
                                   : word == "in"      ? &s.in
                                   : word == "out"     ? &s.out
                                   : word == "dropped" ? &s.dropped
                                                       : nullptr;
            if (field != nullptr) {
                words >> *field;
            }
        }
        return s;
    }

    std::vector<int> universe()
    {
        send("universe");
        const auto reply = line("universe ", 10s);
        if (!reply) {
            die("no universe from quillon-emu");
        }
        std::istringstream words(reply->substr(9));
        std::vector<int> values;
        int v = 0;
        while (words >> v) {
            values.push_back(v);
        }
        return values;
    }

private:
    static std::vector<std::string> arguments(const std::string& program, const fs::path& portsDir, bool loopback,
                                              bool trace)
    {
        std::vector<std::string> args = {program, "--paced", "--link", "1", "--ports-dir", portsDir.string()};
        if (!trace) {
            args.push_back("--quiet");
        }
        if (!loopback) {
            args.push_back("--no-loopback");
        }
        return args;
    }

    void readAll()
    {
        std::string partial;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            const auto at = Clock::now();
            partial.append(chunk, static_cast<std::size_t>(n));
            std::size_t from = 0;
            std::size_t end = 0;
            std::lock_guard lock(mutex_);
            while ((end = partial.find('\n', from)) != std::string::npos) {
                const std::string_view l(partial.data() + from, end - from);
                if (l.rfind("cmd ", 0) == 0) {
                    record(l, at);
                } else {
                    replies_.emplace_back(l);
                }
                from = end + 1;
            }
            partial.erase(0, from);
            changed_.notify_all();
            // A short pause gathers the next few lines into one read: fewer
            // wake-ups taken from the host's thread on two cores. A value's
            // time is then late by at most the pause, never early.
            std::this_thread::sleep_for(ReaderPause);
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    // "cmd 48 04 c8 set 5 200" (and "... unchanged"): the interface holds it.
    // "cmd 20 tx off", "cmd 10 reset": a switch of the interface.
    void record(std::string_view l, Clock::time_point at)
    {
        if (!recording_) {
            return;
        }
        for (const std::string_view what : {"tx on", "tx off", "rx on", "rx off", "reset"}) {
            if (l.size() > what.size() && l.substr(l.size() - what.size()) == what) {
                switches_.push_back({at, std::string(what)});
                return;
            }
        }
        const auto set = l.find(" set ");
        if (set == std::string_view::npos) {
            return;
        }
        int channel = 0;
        int value = 0;
        if (std::sscanf(std::string(l.substr(set + 5)).c_str(), "%d %d", &channel, &value) == 2) {
            arrivals_.push_back({at, channel, value});
        }
    }

    quillon::test::ChildProcess child_;
    int out_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> replies_;
    bool ended_ = false;
    bool recording_ = false;
    std::vector<Arrival> arrivals_;
    std::vector<Switch> switches_;
};

// ---------------------------------------------------------------------------
// The plugin, through its entry points.

class Helper {
    QuillonHostHelper iface_;  // first member: the plugin's pointer is to it

public:
    Helper()
    {
        static const QuillonHostHelperVtbl table = {&queryInterface, &addRef, &release, &invoke};
        iface_.vtbl = &table;
    }
    QuillonHostHelper* iface() { return &iface_; }
    // Called for every DMX-In value, with the time it arrived.
    std::function<void(int channel, int value)> onValue;
    std::uint64_t values = 0;

private:
    static Helper* self(QuillonHostHelper* h) { return reinterpret_cast<Helper*>(h); }
    static QuillonResult queryInterface(QuillonHostHelper* h, const QuillonGuid* iid, void** out)
    {
        if (quillon_guid_equal(iid, &QUILLON_IID_IUnknown) || quillon_guid_equal(iid, &QUILLON_IID_IHostHelper)) {
            *out = h;
            return QUILLON_OK;
        }
        *out = nullptr;
        return QUILLON_E_NOINTERFACE;
    }
    static std::uint32_t addRef(QuillonHostHelper*) { return 2; }
    static std::uint32_t release(QuillonHostHelper*) { return 1; }
    static QuillonResult invoke(QuillonHostHelper* h, const QuillonText* name, const QuillonArg* args, std::uint32_t n)
    {
        if (std::string_view(name->data, name->length) != "VLMR_DMXIn_SetChannel" || n != 2) {
            return QUILLON_E_UNKNOWNNAME;
        }
        Helper* helper = self(h);
        ++helper->values;
        if (helper->onValue) {
            helper->onValue(args[0].value.i32, args[1].type == QUILLON_ARG_U8 ? args[1].value.u8 : args[1].value.i32);
        }
        return QUILLON_OK;
    }
};

class Plugin {
public:
    explicit Plugin(const fs::path& file)
    {
        std::string why;
        if (!file_.load(file, why)) {
            die("cannot load the plugin: " + why);
        }
    }

    QuillonOutputDriver* create()
    {
        QuillonClassFactory* factory = nullptr;
        if (file_.getClassObject(&QUILLON_CLSID_clsOutputDriver, &QUILLON_IID_IClassFactory,
                                 reinterpret_cast<void**>(&factory)) != QUILLON_OK) {
            die("no class factory");
        }
        QuillonOutputDriver* driver = nullptr;
        if (factory->vtbl->CreateInstance(factory, nullptr, &QUILLON_IID__clsOutputDriver,
                                          reinterpret_cast<void**>(&driver)) != QUILLON_OK) {
            die("no clsOutputDriver");
        }
        factory->vtbl->Release(factory);
        return driver;
    }

private:
    quillon::test::PluginFile file_;
};

// One driver object from init to Term.
class Session {
public:
    Session(Plugin& plugin, Helper& helper) : driver_(plugin.create())
    {
        const std::string title = "Velomar";
        const std::string file = "Quillon.so";
        const QuillonText t = quillon_text_borrow(title.data(), title.size());
        const QuillonText f = quillon_text_borrow(file.data(), file.size());
        QuillonHostHelper* h = helper.iface();
        QuillonBool result = QUILLON_FALSE;
        QuillonText error{};
        check(driver_->vtbl->init(driver_, &t, &f, &h, &result, &error), error, "init");
        check(driver_->vtbl->Enable(driver_, &result, &error), error, "Enable");
    }
    ~Session()
    {
        QuillonBool result = QUILLON_FALSE;
        QuillonText error{};
        check(driver_->vtbl->Term(driver_, &result, &error), error, "Term");
        driver_->vtbl->Release(driver_);
    }
    void disable() { call(driver_->vtbl->Disable, "Disable"); }
    void enable() { call(driver_->vtbl->Enable, "Enable"); }
    void set(int channel, int value)
    {
        std::int32_t c = channel;
        std::int32_t v = value;
        QuillonBool result = QUILLON_FALSE;
        QuillonText error{};
        check(driver_->vtbl->SetChannel(driver_, &c, &v, &result, &error), error, "SetChannel");
    }

private:
    template <typename Method>
    void call(Method method, const char* name)
    {
        QuillonBool result = QUILLON_FALSE;
        QuillonText error{};
        check(method(driver_, &result, &error), error, name);
        if (result == QUILLON_FALSE) {
            die(std::string(name) + " returned false");
        }
    }
    static void check(QuillonResult r, QuillonText& error, const char* call)
    {
        if (r != QUILLON_OK) {
            const std::string text = error.data != nullptr ? std::string(error.data, error.length) : "";
            quillon_text_release(&error);
            die(std::string(call) + " failed: " + text);
        }
    }
    QuillonOutputDriver* driver_;
};

// ---------------------------------------------------------------------------
// The measurements

struct Row {
    std::string figure;
    std::string limit;
    std::string measured;
    std::string ratio;
    std::string goal;
};
std::vector<Row> rows;

std::string fixed(double v, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

struct Context {
    fs::path root;
    std::string emulator;
    Plugin* plugin;
    int seconds;
    int samples;
    int memorySeconds;
    fs::path plotDir;   // where the overload's data for a picture goes; empty: nowhere
    bool trace = true;  // the overload traces each value at the interface (staleness)
    int floodSamples = 100;
    int floodRounds = 20;
};

// The emulator on COM1 and a driver after init and Enable, with the line
// quiet again (Enable's answers read).
struct Rig {
    Rig(const Context& c, bool loopback, bool trace = false)
        : emulator(c.emulator, c.root / "ports", loopback, trace),
          session(*c.plugin, helper)
    {
        runUntil([&] { return emulator.stats().commands >= 4; }, 10s);
        runFor(200ms);
    }
    EmulatorProcess emulator;
    Helper helper;
    Session session;
};

void sustained(const Context& c)
{
    Rig rig(c, false);
    // Changed values, channel after channel, handed over in batches so the
    // event loop turns and the port writes whenever the line takes bytes.
    int channel = 1;
    int round = 1;
    std::uint64_t calls = 0;
    const auto start = rig.emulator.stats();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(c.seconds);
    while (Clock::now() < end) {
        for (int i = 0; i < 64; ++i) {
            rig.session.set(channel, round % 255 + 1);
            ++calls;
            if (++channel > 512) {
                channel = 1;
                ++round;
            }
        }
        QCoreApplication::processEvents();
    }
    const auto stop = rig.emulator.stats();
    const double elapsed = seconds(Clock::now() - t0);
    const double rate = static_cast<double>(stop.sets - start.sets) / elapsed;
    std::printf("sustained: %llu SetChannel calls in %.2f s (%.0f/s); %llu commands reached the interface\n",
                static_cast<unsigned long long>(calls), elapsed, static_cast<double>(calls) / elapsed,
                static_cast<unsigned long long>(stop.sets - start.sets));
    rows.push_back({"sustained output (commands/s at the interface)", "3,840/s", fixed(rate, 0) + "/s",
                    fixed(100.0 * rate / CommandsPerSecond, 1) + "%",
                    rate >= 0.99 * CommandsPerSecond ? "met (>= 99%)" : "MISSED (>= 99%)"});
}

void cpuOut(const Context& c)
{
    Rig rig(c, false);
    // Exactly what the line carries: value changes at 3,840 a second, due by
    // the clock and sent in small batches.
    int channel = 1;
    int round = 1;
    std::uint64_t sent = 0;
    const auto start = rig.emulator.stats();
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(c.seconds);
    while (Clock::now() < end) {
        const auto due = static_cast<std::uint64_t>(seconds(Clock::now() - t0) * CommandsPerSecond);
        while (sent < due) {
            rig.session.set(channel, round % 255 + 1);
            ++sent;
            if (++channel > 512) {
                channel = 1;
                ++round;
            }
        }
        turnLoop();
    }
    const double cpu = processCpuSeconds() - cpu0;
    const double elapsed = seconds(Clock::now() - t0);
    const auto stop = rig.emulator.stats();
    const double rate = static_cast<double>(stop.sets - start.sets) / elapsed;
    std::printf("cpu-out: %llu values sent, %.0f commands/s reached the interface, %.3f CPU s in %.2f s\n",
                static_cast<unsigned long long>(sent), rate, cpu, elapsed);
    const double perLineSecond = cpu / elapsed;
    rows.push_back({"CPU per line-second, out (acks in)", "1 s", fixed(perLineSecond, 3) + " s",
                    fixed(100.0 * perLineSecond, 1) + "%",
                    perLineSecond <= 0.10 ? "met (<= 0.10 s)" : "MISSED (<= 0.10 s)"});
}

void cpuIn(const Context& c)
{
    Rig rig(c, false);
    // DMX-In value messages, queued a tenth of a second ahead, so the
    // interface's side of the line never idles.
    std::uint64_t messages = 0;
    const auto inject = [&](int count) {
        std::string line = "inject";
        char hex[12];
        for (int i = 0; i < count; ++i, ++messages) {
            const int channel = static_cast<int>(messages % 512) + 1;
            const int value = static_cast<int>((messages / 512) % 255) + 1;
            std::snprintf(hex, sizeof hex, " %02x%02x%02x", channel > 256 ? 0xFF : 0xFE, (channel - 1) & 0xFF, value);
            line += hex;
        }
        rig.emulator.send(line);
    };
    const auto perTick = static_cast<int>(CommandsPerSecond / 10);  // 384 messages, 0.1 s of line
    inject(perTick * 2);
    const auto start = rig.emulator.stats();
    const std::uint64_t valuesBefore = rig.helper.values;
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(c.seconds);
    auto nextTick = t0 + 100ms;
    while (Clock::now() < end) {
        if (Clock::now() >= nextTick) {
            inject(perTick);
            nextTick += 100ms;
        }
        turnLoop();
    }
    const double cpu = processCpuSeconds() - cpu0;
    const double elapsed = seconds(Clock::now() - t0);
    const auto stop = rig.emulator.stats();
    const double bytesPerSecond = static_cast<double>(stop.out - start.out) / elapsed;
    const double valuesPerSecond = static_cast<double>(rig.helper.values - valuesBefore) / elapsed;
    std::printf(
        "cpu-in: %.0f bytes/s from the interface, %.0f DMX-In values/s reached the host, %.3f CPU s in %.2f s\n",
        bytesPerSecond, valuesPerSecond, cpu, elapsed);
    const double perLineSecond = cpu / elapsed * (LineBytesPerSecond / std::max(bytesPerSecond, 1.0));
    rows.push_back({"CPU per line-second, in (DMX-In values)", "1 s", fixed(perLineSecond, 3) + " s",
                    fixed(100.0 * perLineSecond, 1) + "%",
                    perLineSecond <= 0.10 ? "met (<= 0.10 s)" : "MISSED (<= 0.10 s)"});
}

void roundTrip(const Context& c)
{
    Rig rig(c, true);
    std::vector<double> micros;
    int expectChannel = 0;
    int expectValue = -1;
    Clock::time_point sentAt;
    bool arrived = false;
    rig.helper.onValue = [&](int channel, int value) {
        if (channel == expectChannel && value == expectValue && !arrived) {
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
            arrived = true;
        }
    };
    for (int i = 0; i < c.samples; ++i) {
        expectChannel = 1 + (i * 37) % 512;
        expectValue = 1 + i % 255;
        arrived = false;
        sentAt = Clock::now();
        rig.session.set(expectChannel, expectValue);
        if (!runUntil([&] { return arrived; }, 5s)) {
            die("a looped-back value did not arrive within 5 s");
        }
        // A pause of a few milliseconds: each sample starts on a quiet line.
        runFor(std::chrono::milliseconds(3 + i % 5));
    }
    rig.helper.onValue = nullptr;
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    // 3 bytes out, then the acknowledgement and the 3-byte DMX-In message back.
    const double lineMicros = 7 * ByteMicros;
    std::printf("roundtrip: %zu samples, min %.0f us, p50 %.0f us, p99 %.0f us, max %.0f us; line time %.0f us\n",
                micros.size(), micros.front(), at(0.5), at(0.99), micros.back(), lineMicros);
    rows.push_back({"round trip SetChannel -> dmxin, p50", fixed(lineMicros, 0) + " us (7 bytes)",
                    fixed(at(0.5), 0) + " us", "+" + fixed((at(0.5) - lineMicros) / 1000.0, 2) + " ms", ""});
    rows.push_back({"round trip SetChannel -> dmxin, p99", fixed(lineMicros, 0) + " us (7 bytes)",
                    fixed(at(0.99), 0) + " us", "+" + fixed((at(0.99) - lineMicros) / 1000.0, 2) + " ms",
                    at(0.99) - lineMicros <= 2000.0 ? "met (<= +2 ms)" : "MISSED (<= +2 ms)"});
}

long residentKb()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return 0;
    }
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kb = std::atol(line + 6);
        }
    }
    std::fclose(status);
    return kb;
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// All 512 channels get new values 44 times a second: frame k sets every
// channel to k % 255 + 1, channel 1 to 512, and the moment each call began
// is kept (when tracking), so each value the interface takes in can be
// traced back to the call that set it.
constexpr int FramesPerSecond = 44;
constexpr int Channels = 512;

struct OverloadRun {
    int lastValue = 0;
    Clock::time_point t0;
    std::vector<Clock::time_point> issued;  // when each frame began
    std::vector<Clock::time_point> setAt;   // [frame * 512 + channel - 1], when tracking
    std::vector<double> setMicros;          // the longest SetChannel call of each frame
    double longestSetMicros = 0;
    std::vector<std::pair<double, double>> slowCalls;  // seconds into the run, ms: calls of 10 ms or more
    // The frames that held such a call: their time, the host thread's CPU
    // time in them, and how often it gave way (waited in a system call) or
    // was put aside for other work.
    struct SlowFrames {
        int frames = 0;
        double wallMs = 0;
        double cpuMs = 0;
        long waited = 0;
        long preempted = 0;
    } slowFrames;
    std::vector<std::pair<double, long>> rss;  // seconds into the run, kB
    double cpu = 0;
    double elapsed = 0;
};

OverloadRun overloadFor(Rig& rig, int runSeconds, bool track)
{
    OverloadRun run;
    const int frames = FramesPerSecond * runSeconds;
    run.issued.reserve(static_cast<std::size_t>(frames));
    if (track) {
        run.setAt.reserve(static_cast<std::size_t>(frames) * Channels);
    }
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    run.t0 = t0;
    auto nextRss = t0;
    int frame = 0;
    while (frame < frames) {
        const auto now = Clock::now();
        const auto due = t0 + std::chrono::microseconds(1000000LL * frame / FramesPerSecond);
        if (now >= due) {
            run.lastValue = (frame % 255) + 1;
            run.issued.push_back(now);
            double longest = 0;
            rusage before{};
            ::getrusage(RUSAGE_THREAD, &before);
            for (int channel = 1; channel <= Channels; ++channel) {
                const auto before = Clock::now();
                if (track) {
                    run.setAt.push_back(before);
                }
                rig.session.set(channel, run.lastValue);
                const double micros = std::chrono::duration<double, std::micro>(Clock::now() - before).count();
                longest = std::max(longest, micros);
                if (micros >= 10000) {
                    run.slowCalls.emplace_back(seconds(before - t0), micros / 1000);
                }
            }
            if (longest >= 10000) {
                rusage after{};
                ::getrusage(RUSAGE_THREAD, &after);
                const auto cpuMs = [](const rusage& u) {
                    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
                           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
                };
                auto& f = run.slowFrames;
                ++f.frames;
                f.wallMs += std::chrono::duration<double, std::milli>(Clock::now() - now).count();
                f.cpuMs += cpuMs(after) - cpuMs(before);
                f.waited += after.ru_nvcsw - before.ru_nvcsw;
                f.preempted += after.ru_nivcsw - before.ru_nivcsw;
            }
            run.setMicros.push_back(longest);
            run.longestSetMicros = std::max(run.longestSetMicros, longest);
            ++frame;
        }
        // On its own clock, whether a frame was due or not.
        if (Clock::now() >= nextRss) {
            nextRss += 1s;
            run.rss.emplace_back(seconds(Clock::now() - t0), residentKb());
        }
        turnLoop();
    }
    run.cpu = processCpuSeconds() - cpu0;
    run.elapsed = seconds(Clock::now() - t0);
    return run;
}

// Each channel's staleness, sampled every `every` from the run's start to
// its end, whatever else happened then: 0 while the interface holds the
// host's newest value of the channel; otherwise the time since the host set
// the first value the interface does not hold yet (the one after the value
// it holds). A channel the host has not set yet gives no sample.
struct Staleness {
    std::vector<double> ms;  // every sample of every channel
    struct Window {
        double startSeconds;
        double p50;
        double p99;
        double max;
    };
    std::vector<Window> windows;
};

Staleness staleness(const OverloadRun& run, const std::vector<Arrival>& arrivals, std::chrono::milliseconds every,
                    std::chrono::milliseconds window)
{
    const auto frames = static_cast<int>(run.issued.size());
    const auto setAt = [&](int frame, int channel) {
        return run.setAt[static_cast<std::size_t>(frame) * Channels + static_cast<std::size_t>(channel - 1)];
    };
    std::vector<std::vector<Arrival>> byChannel(Channels);
    for (const Arrival& a : arrivals) {
        if (a.channel >= 1 && a.channel <= Channels) {
            byChannel[static_cast<std::size_t>(a.channel - 1)].push_back(a);
        }
    }
    const auto samples = static_cast<std::size_t>(run.elapsed * 1000.0 / static_cast<double>(every.count()));
    // [sample][channel - 1]; -1 where the host had set nothing yet.
    std::vector<double> grid(samples * Channels, -1.0);
    for (int channel = 1; channel <= Channels; ++channel) {
        const auto& in = byChannel[static_cast<std::size_t>(channel - 1)];
        std::size_t next = 0;  // the first arrival not yet taken in
        int newest = -1;       // the host's newest frame for the channel
        int held = -1;         // the frame whose value the interface holds
        for (std::size_t n = 0; n < samples; ++n) {
            const auto at = run.t0 + every * static_cast<long>(n + 1);
            for (; next < in.size() && in[next].at <= at; ++next) {
                // The value stands for the latest frame of that value the
                // host had set when it arrived.
                while (newest + 1 < frames && setAt(newest + 1, channel) <= in[next].at) {
                    ++newest;
                }
                held = -1;
                for (int k = newest; k >= 0 && k > newest - 255; --k) {
                    if (k % 255 + 1 == in[next].value) {
                        held = k;
                        break;
                    }
                }
            }
            while (newest + 1 < frames && setAt(newest + 1, channel) <= at) {
                ++newest;
            }
            if (newest < 0) {
                continue;
            }
            grid[n * Channels + static_cast<std::size_t>(channel - 1)] =
                held >= newest ? 0.0 : std::chrono::duration<double, std::milli>(at - setAt(held + 1, channel)).count();
        }
    }
    Staleness result;
    result.ms.reserve(grid.size());
    const auto perWindow = static_cast<std::size_t>(window / every);
    for (std::size_t first = 0; first < samples; first += perWindow) {
        std::vector<double> part;
        for (std::size_t n = first; n < std::min(samples, first + perWindow); ++n) {
            for (std::size_t c = 0; c < Channels; ++c) {
                if (grid[n * Channels + c] >= 0) {
                    part.push_back(grid[n * Channels + c]);
                }
            }
        }
        result.ms.insert(result.ms.end(), part.begin(), part.end());
        if (!part.empty()) {
            result.windows.push_back({static_cast<double>(first) * static_cast<double>(every.count()) / 1000.0,
                                      quantile(part, 0.5), quantile(part, 0.99), quantile(part, 1.0)});
        }
    }
    return result;
}

void overload(const Context& c)
{
    Rig rig(c, false, c.trace);
    const auto start = rig.emulator.stats();
    rig.emulator.startRecording();
    OverloadRun run = overloadFor(rig, c.seconds, true);
    const auto endOfShow = Clock::now();
    const auto atEnd = rig.emulator.stats();
    const std::uint64_t reached = atEnd.sets - start.sets;
    const std::uint64_t total = run.issued.size() * Channels;

    // The host stops: how long until the interface holds its last values.
    std::vector<int> universe;
    const auto equal = [&] {
        universe = rig.emulator.universe();
        return universe.size() == Channels &&
               std::all_of(universe.begin(), universe.end(), [&](int v) { return v == run.lastValue; });
    };
    const bool settled = runUntil(equal, 30s);
    const double settleMs = std::chrono::duration<double, std::milli>(Clock::now() - endOfShow).count();
    const auto arrivals = rig.emulator.stopRecording();
    const double rate = static_cast<double>(reached) / run.elapsed;
    const Staleness stale = staleness(run, arrivals, 5ms, 100ms);

    std::printf("overload: %zu frames of 512 in %.2f s (%.3f CPU s); %llu of %llu commands at the interface "
                "(%.0f/s); %zu values traced at the interface\n",
                run.issued.size(), run.elapsed, run.cpu, static_cast<unsigned long long>(reached),
                static_cast<unsigned long long>(total), rate, arrivals.size());
    const double p50 = quantile(stale.ms, 0.5);
    const double p99 = quantile(stale.ms, 0.99);
    const double max = quantile(stale.ms, 1.0);
    if (c.trace) {
        std::printf(
            "overload: each channel's staleness, every 5 ms, %zu samples: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
            stale.ms.size(), p50, p99, max);
    } else {
        std::printf("overload: no trace (--no-trace), so no staleness\n");
    }
    std::printf("overload: longest SetChannel %.0f us (p99 of each frame's longest %.0f us); universe %s the host's "
                "last values %.0f ms after the host stopped\n",
                run.longestSetMicros, quantile(run.setMicros, 0.99), settled ? "equals" : "NEVER equalled", settleMs);
    std::string slow;
    for (std::size_t i = 0; i < std::min<std::size_t>(run.slowCalls.size(), 20); ++i) {
        slow += " " + fixed(run.slowCalls[i].second, 1) + " ms at " + fixed(run.slowCalls[i].first, 2) + " s;";
    }
    std::printf("overload: %zu SetChannel calls of 10 ms or more:%s\n", run.slowCalls.size(), slow.c_str());
    const auto& f = run.slowFrames;
    std::printf("overload: the %d frames that held them took %.0f ms, of which the host thread ran %.0f ms; it "
                "waited in a system call %ld times and was put aside for other work %ld times\n",
                f.frames, f.wallMs, f.cpuMs, f.waited, f.preempted);
    if (c.trace && !c.plotDir.empty()) {
        std::ofstream out(c.plotDir / "overload-staleness.dat");
        out << "# seconds p50_ms p99_ms max_ms (each channel's staleness, 5 ms samples, 100 ms windows)\n";
        for (const auto& w : stale.windows) {
            out << fixed(w.startSeconds, 2) << ' ' << fixed(w.p50, 1) << ' ' << fixed(w.p99, 1) << ' '
                << fixed(w.max, 1) << '\n';
        }
    }
    if (c.trace) {
        rows.push_back({"overload: each channel's staleness, p50", "", fixed(p50, 0) + " ms", "", ""});
        rows.push_back({"overload: each channel's staleness, p99", "133 ms (a universe)", fixed(p99, 0) + " ms", "",
                        p99 <= 155 ? "met (<= 155 ms)" : "MISSED (<= 155 ms)"});
        rows.push_back({"overload: each channel's staleness, max", "133 ms (a universe)", fixed(max, 0) + " ms", "",
                        max <= 250 ? "met (<= 250 ms)" : "MISSED (<= 250 ms)"});
    }
    rows.push_back({"overload: universe equal after the host stops", "133 ms (a universe)",
                    settled ? fixed(settleMs, 0) + " ms" : "never", "",
                    settled && settleMs <= 200 ? "met (<= 200 ms)" : "MISSED (<= 200 ms)"});
    rows.push_back({"overload: longest SetChannel call", "1 ms", fixed(run.longestSetMicros, 0) + " us", "",
                    run.longestSetMicros <= 1000 ? "met (<= 1 ms)" : "MISSED (<= 1 ms)"});
    rows.push_back({"overload: commands at the interface per second", "3,840/s", fixed(rate, 0) + "/s",
                    fixed(100.0 * rate / CommandsPerSecond, 1) + "%",
                    rate >= 0.99 * CommandsPerSecond ? "met (>= 99%)" : "MISSED (>= 99%)"});
}

void memory(const Context& c)
{
    Rig rig(c, false);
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
    rows.push_back({"overload: host's memory growth from 5 s to " + fixed(run.elapsed, 0) + " s", "flat",
                    first > 0 ? std::to_string(growth) + " kB" : "no samples", std::to_string(first) + " kB at 5 s",
                    first > 0 && growth <= 512 ? "met (<= 512 kB)" : "MISSED (<= 512 kB)"});
}

// p50, p99 and max of a list of times in ms, as the figures print them.
std::string spread(const std::vector<double>& ms)
{
    return "p50 " + fixed(quantile(ms, 0.5), 1) + " ms, p99 " + fixed(quantile(ms, 0.99), 1) + " ms, max " +
           fixed(quantile(ms, 1.0), 1) + " ms";
}

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The calling thread's CPU time (ms), how often it gave way (waited in
// a system call) or was put aside for other work; and how long it was
// ready to run but waited for a processor (the scheduler's own count).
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

void flood(const Context& c)
{
    constexpr auto HandlerWork = 1ms;  // the host's own work for each DMX-In value
    constexpr double GoalMs = 100;
    constexpr auto Limit = 10s;  // a host without its turn waits for the flood's end
    Rig rig(c, false, true);
    // When each value reached the handler: what the host's thread did while
    // it waited for its turn. Written in place (the memory is touched before
    // the flood, so it does not count as the host's growth).
    std::vector<Clock::time_point> handled(static_cast<std::size_t>(c.memorySeconds + c.floodRounds * 4 + 60) * 4000);
    std::size_t handledCount = 0;
    rig.helper.onValue = [&](int, int) {
        if (handledCount < handled.size()) {
            handled[handledCount++] = Clock::now();
        }
        std::this_thread::sleep_for(HandlerWork);
    };
    // The values handled in [from, to] and the longest time between two of
    // them (or from `from` to the first, or the last to `to`).
    const auto handledIn = [&](Clock::time_point from, Clock::time_point to) {
        const auto end = handled.begin() + static_cast<std::ptrdiff_t>(handledCount);
        const auto first = std::lower_bound(handled.begin(), end, from);
        const auto last = std::upper_bound(first, end, to);
        double gap = 0;
        auto previous = from;
        for (auto it = first; it != last; ++it) {
            gap = std::max(gap, msBetween(previous, *it));
            previous = *it;
        }
        gap = std::max(gap, msBetween(previous, to));
        return std::pair<long, double>(static_cast<long>(last - first), gap);
    };
    std::string slowTurns;
    int slowShown = 0;
    std::vector<double> turnValues;  // DMX-In values handled while a call waited for its turn
    // The last turn of the loop the bench began: when, and the thread's
    // usage then. A call that was due during a turn waited for its end.
    Clock::time_point turnBegan = Clock::now();
    ThreadUsage usageThen = ThreadUsage::now();
    const auto turn = [&] {
        turnBegan = Clock::now();
        usageThen = ThreadUsage::now();
        turnLoop();
    };
    const auto noteSlowTurn = [&](const char* what, Clock::time_point due, Clock::time_point called) {
        const double ms = msBetween(due, called);
        if (ms < 50 || slowShown >= 12) {
            return;
        }
        ++slowShown;
        const auto [values, gap] = handledIn(due, called);
        const ThreadUsage usage = ThreadUsage::now();
        slowTurns +=
            std::string("  ") + what + " waited " + fixed(ms, 1) + " ms for its turn: " + std::to_string(values) +
            " values handled meanwhile, the longest time between two " + fixed(gap, 1) +
            " ms; in the loop's turn that held it (" + fixed(msBetween(turnBegan, called), 1) + " ms) the thread ran " +
            fixed(usage.cpuMs - usageThen.cpuMs, 1) + " ms, waited in a system call " +
            std::to_string(usage.waited - usageThen.waited) + " times, was put aside " +
            std::to_string(usage.preempted - usageThen.preempted) + " times, was ready but waited for a " +
            "processor " + fixed(usage.readyMs - usageThen.readyMs, 1) + " ms\n";
    };
    const int floodSeconds = c.memorySeconds + c.floodRounds * 4 + 60;
    rig.emulator.send("flood " + std::to_string(floodSeconds));
    if (!rig.emulator.line("ok flood", 10s)) {
        die("quillon-emu did not start the flood");
    }
    rig.emulator.startRecording();
    if (!runUntil([&] { return rig.helper.values >= 200; }, Limit)) {
        die("no DMX-In reached the host");
    }

    // Part one: SetChannel calls spread over the flood, one at a time, each
    // at a moment the host chose; the resident memory every second.
    const auto start = rig.emulator.stats();
    const std::uint64_t valuesBefore = rig.helper.values;
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(c.memorySeconds);
    const auto every =
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(c.memorySeconds)) / (c.floodSamples + 1);
    std::vector<double> turnMs;  // from the moment the host wanted to call to the call
    std::vector<double> callMs;  // the call itself
    std::vector<double> wireMs;  // from the moment the host wanted to call to the value at the interface
    std::vector<std::pair<double, long>> rss;
    auto nextRss = t0;
    std::size_t seen = 0;
    int sample = 0;
    while (Clock::now() < end) {
        const auto now = Clock::now();
        if (now >= nextRss) {
            nextRss += 1s;
            rss.emplace_back(seconds(now - t0), residentKb());
        }
        const auto due = t0 + every * (sample + 1);
        if (sample < c.floodSamples && now >= due) {
            const int channel = 1 + (sample * 37) % 512;
            const int value = 1 + sample % 255;
            const auto called = Clock::now();
            rig.session.set(channel, value);
            const auto returned = Clock::now();
            std::optional<Clock::time_point> onWire;
            const bool arrived = runUntil(
                [&] {
                    for (const Arrival& a : rig.emulator.arrivalsFrom(seen)) {
                        ++seen;
                        if (a.channel == channel && a.value == value) {
                            onWire = a.at;
                        }
                    }
                    if (Clock::now() >= nextRss) {
                        nextRss += 1s;
                        rss.emplace_back(seconds(Clock::now() - t0), residentKb());
                    }
                    return onWire.has_value();
                },
                Limit);
            if (!arrived) {
                die("a value set during the flood did not reach the interface within 10 s");
            }
            turnMs.push_back(msBetween(due, called));
            turnValues.push_back(static_cast<double>(handledIn(due, called).first));
            noteSlowTurn("SetChannel", due, called);
            callMs.push_back(msBetween(called, returned));
            wireMs.push_back(msBetween(due, *onWire));
            ++sample;
            continue;
        }
        turn();
    }
    const double elapsed = seconds(Clock::now() - t0);
    const double cpu = processCpuSeconds() - cpu0;
    const auto stop = rig.emulator.stats();
    const double inPerSecond = static_cast<double>(stop.out - start.out) / elapsed;
    const double valuesPerSecond = static_cast<double>(rig.helper.values - valuesBefore) / elapsed;
    std::printf("flood: %.0f bytes/s from the interface (%.0f value messages/s), %.0f DMX-In values/s reached the "
                "host's handler; the host's CPU %.1f s in %.1f s\n",
                inPerSecond, inPerSecond / 3.0, valuesPerSecond, cpu, elapsed);
    std::printf("flood: %zu SetChannel samples, due -> value at the interface: %s\n", wireMs.size(),
                spread(wireMs).c_str());
    std::printf("flood:   of which due -> the host's call (its turn in its loop): %s; the call itself: %s\n",
                spread(turnMs).c_str(), spread(callMs).c_str());

    // Part two: Disable, timed to both directions switched off at the
    // interface; Enable again and let the flood fill the host's input again
    // before the next round.
    std::vector<double> offMs;      // from the moment the host wanted to call to tx and rx off
    std::vector<double> disableMs;  // the Disable call itself
    std::vector<double> disTurnMs;  // from the moment the host wanted to call to the call
    std::size_t switchesSeen = rig.emulator.switchesFrom(0).size();
    for (int round = 0; round < c.floodRounds; ++round) {
        const std::uint64_t valuesAtEnable = rig.helper.values;
        // At least 2 s of flood and 200 values taken, then a moment of the
        // host's choosing in the next half second.
        runUntil([&] { return rig.helper.values >= valuesAtEnable + 200; }, Limit);
        runFor(2000ms + std::chrono::milliseconds((round * 137) % 500));
        const auto due = Clock::now() + 1ms;
        while (Clock::now() < due) {
            turn();
        }
        const auto called = Clock::now();
        rig.session.disable();
        const auto returned = Clock::now();
        std::optional<Clock::time_point> txOff;
        std::optional<Clock::time_point> rxOff;
        const bool off = runUntil(
            [&] {
                for (const Switch& s : rig.emulator.switchesFrom(switchesSeen)) {
                    ++switchesSeen;
                    if (s.what == "tx off") {
                        txOff = s.at;
                    } else if (s.what == "rx off") {
                        rxOff = s.at;
                    }
                }
                return txOff && rxOff;
            },
            Limit);
        if (!off) {
            die("Disable did not switch the interface off within 10 s");
        }
        disTurnMs.push_back(msBetween(due, called));
        turnValues.push_back(static_cast<double>(handledIn(due, called).first));
        noteSlowTurn("Disable", due, called);
        disableMs.push_back(msBetween(called, returned));
        offMs.push_back(msBetween(due, std::max(*txOff, *rxOff)));
        rig.session.enable();
        bool rxOn = false;
        if (!runUntil(
                [&] {
                    for (const Switch& s : rig.emulator.switchesFrom(switchesSeen)) {
                        ++switchesSeen;
                        rxOn = rxOn || s.what == "rx on";
                    }
                    return rxOn;
                },
                Limit)) {
            die("Enable did not switch DMX-In on again within 10 s");
        }
    }
    std::printf("flood: %zu Disable rounds, due -> tx and rx off at the interface: %s\n", offMs.size(),
                spread(offMs).c_str());
    std::printf("flood:   of which due -> the host's call: %s; the Disable call itself: %s\n",
                spread(disTurnMs).c_str(), spread(disableMs).c_str());

    std::printf("flood: DMX-In values the host's handler took while a call waited for its turn: p50 %.0f, max %.0f\n",
                quantile(turnValues, 0.5), quantile(turnValues, 1.0));
    std::printf("flood: calls that waited 50 ms or more for their turn (the first 12):\n%s", slowTurns.c_str());
    long first = 0;
    long last = 0;
    long most = 0;
    for (const auto& [at, kb] : rss) {
        if (at >= 5.0) {
            first = first == 0 ? kb : first;
            last = kb;
            most = std::max(most, kb);
        }
    }
    std::printf("flood: resident %ld kB at 5 s, %ld kB at %.0f s, at most %ld kB (%zu samples)\n", first, last, elapsed,
                most, rss.size());
    const auto goal = [](double ms) { return ms <= GoalMs ? "met (<= 100 ms)" : "MISSED (<= 100 ms)"; };
    const std::string setLimit = fixed(3 * ByteMicros / 1000.0, 2) + " ms (3 bytes)";
    const std::string offLimit = fixed(6 * ByteMicros / 1000.0, 2) + " ms (6 bytes)";
    rows.push_back({"flood: SetChannel -> wire, p50", setLimit, fixed(quantile(wireMs, 0.5), 1) + " ms", "", ""});
    rows.push_back({"flood: SetChannel -> wire, p99", setLimit, fixed(quantile(wireMs, 0.99), 1) + " ms", "",
                    goal(quantile(wireMs, 0.99))});
    rows.push_back({"flood: SetChannel -> wire, max", setLimit, fixed(quantile(wireMs, 1.0), 1) + " ms", "",
                    goal(quantile(wireMs, 1.0))});
    rows.push_back({"flood: Disable -> tx and rx off, p50", offLimit, fixed(quantile(offMs, 0.5), 1) + " ms", "", ""});
    rows.push_back({"flood: Disable -> tx and rx off, p99", offLimit, fixed(quantile(offMs, 0.99), 1) + " ms", "",
                    goal(quantile(offMs, 0.99))});
    rows.push_back({"flood: Disable -> tx and rx off, max", offLimit, fixed(quantile(offMs, 1.0), 1) + " ms", "",
                    goal(quantile(offMs, 1.0))});
    const long growth = most - first;
    rows.push_back({"flood: host's memory growth from 5 s to " + fixed(elapsed, 0) + " s", "flat",
                    first > 0 ? std::to_string(growth) + " kB" : "no samples", std::to_string(first) + " kB at 5 s",
                    first > 0 && growth <= 512 ? "met (<= 512 kB)" : "MISSED (<= 512 kB)"});
    rig.emulator.send("flood 0");
    rig.helper.onValue = nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string pluginPath = QUILLON_PLUGIN_PATH;
    std::string emulatorPath = QUILLON_EMU_PATH;
    int secondsEach = 10;
    int samples = 500;
    int memorySeconds = 60;
    int floodSamples = 100;
    int floodRounds = 20;
    fs::path plotDir;
    bool trace = true;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&] {
            if (i + 1 >= argc) {
                die(arg + " needs a value");
            }
            return std::string(argv[++i]);
        };
        if (arg == "--plugin") {
            pluginPath = value();
        } else if (arg == "--emu") {
            emulatorPath = value();
        } else if (arg == "--seconds") {
            secondsEach = std::max(1, std::atoi(value().c_str()));
        } else if (arg == "--samples") {
            samples = std::max(10, std::atoi(value().c_str()));
        } else if (arg == "--memory-seconds") {
            memorySeconds = std::max(10, std::atoi(value().c_str()));
        } else if (arg == "--flood-samples") {
            floodSamples = std::max(10, std::atoi(value().c_str()));
        } else if (arg == "--flood-rounds") {
            floodRounds = std::max(1, std::atoi(value().c_str()));
        } else if (arg == "--plot-data") {
            plotDir = value();
        } else if (arg == "--no-trace") {
            trace = false;
        } else if (arg == "--help") {
            std::puts("usage: quillon-line-bench [--plugin FILE] [--emu FILE] [--seconds N] [--samples N] "
                      "[--memory-seconds N] [--flood-samples N] [--flood-rounds N] [--plot-data DIR] [--no-trace] "
                      "[sustained|cpu-out|cpu-in|roundtrip|overload|memory|flood]...");
            return 0;
        } else {
            only.push_back(arg);
        }
    }

    const quillon::test::TempFolder temp("line-bench");
    const fs::path root = temp.path();
    fs::create_directories(root / "plugin");
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    fs::copy_file(pluginPath, root / "plugin" / "Quillon.so");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("QUILLON_PORTS_DIR", (root / "ports").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::signal(SIGPIPE, SIG_IGN);

    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    QTimer beat;
    beat.start(1);
    heartbeat = &beat;

    Plugin plugin(root / "plugin" / "Quillon.so");
    const Context context{root,          emulatorPath, &plugin, secondsEach,  samples,
                          memorySeconds, plotDir,      trace,   floodSamples, floodRounds};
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

    std::printf("\n%-52s %-26s %-12s %-12s %s\n", "figure", "limit", "measured", "ratio", "goal");
    for (const Row& r : rows) {
        std::printf("%-52s %-26s %-12s %-12s %s\n", r.figure.c_str(), r.limit.c_str(), r.measured.c_str(),
                    r.ratio.c_str(), r.goal.c_str());
    }
    std::error_code ignored;
    const auto logSize = fs::file_size(root / "plugin" / "Quillon.log", ignored);
    std::printf("(log written: %.1f MB; plugin and emulator on a pseudo-terminal paced at 11,520 bytes/s each way)\n",
                static_cast<double>(logSize) / 1e6);
    return 0;
}
