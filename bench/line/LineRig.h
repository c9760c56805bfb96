// The rig every figure of quillon-line-bench runs on: the plugin loaded as a
// host loads it (the host's loader and helper object), one driver object from
// init to Term, quillon-emu on COM1, the Qt event loop turned by hand between
// the host's calls, and the table of figures the bench prints at the end.
#pragma once

#include "HelperObject.h"
#include "PluginLoader.h"
#include "Rig.h"
#include "support/EmulatorProcess.h"

#include <QApplication>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::bench {

using namespace std::chrono_literals;
using test::Arrival;
using test::EmulatorProcess;
using test::Switch;

constexpr double LineBytesPerSecond = 11520.0;
constexpr double CommandsPerSecond = LineBytesPerSecond / 3.0;  // 3,840
constexpr double ByteMicros = 1e6 / LineBytesPerSecond;

// The event loop, turned by hand: one turn (waiting for an event; a 1 ms
// heartbeat keeps it waking), turns until `done` or the limit (false then),
// turns for a time.
void turnLoop();
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
void runFor(std::chrono::milliseconds time);

// The bench's Qt application: it times every event the loop hands out from
// its top (not those inside another one's nested loop) except the bench's own
// heartbeat, that is the plugin's: the port's notifier and the plugin's
// timers, with the host's DMX-In handler that runs inside them. What they
// took is the part of the host's thread the plugin held; the rest was the
// host's.
struct Dispatched {
    Clock::duration total{};
    Clock::duration longest{};
    std::uint64_t events = 0;
};
class BenchApplication : public QApplication {
public:
    BenchApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;

    // The bench's own object, whose events are not counted.
    static void setOwn(const QObject* own) { own_ = own; }

    // What was counted since the last reset.
    static Dispatched dispatched() { return dispatched_; }
    static void resetDispatched() { dispatched_ = {}; }

private:
    static inline const QObject* own_ = nullptr;
    static inline int depth_ = 0;
    static inline Dispatched dispatched_{};
};

// What the command line chose.
struct Context {
    std::filesystem::path root;
    std::string emulator;
    host::PluginLoader* plugin;
    int seconds;
    int samples;
    int memorySeconds;
    std::filesystem::path plotDir;  // where the overload's data for a picture goes; empty: nowhere
    bool trace = true;              // the overload traces each value at the interface (staleness)
    int floodSamples = 100;
    int floodRounds = 20;
};

// One driver object from init ("Velomar", "Quillon.so") and Enable to Term.
// A call that fails, or a Disable or Enable that returns false, ends the
// bench.
class DriverSession {
public:
    DriverSession(host::PluginLoader& plugin, host::HelperObject& helper);
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    void disable();
    void enable();
    void set(int channel, int value);

private:
    QuillonOutputDriver* driver_;
};

// Channel after channel, a new value (1 to 255) each round through the
// universe: every call a change.
class Sweep {
public:
    void setNext(DriverSession& session)
    {
        session.set(channel_, round_ % 255 + 1);
        if (++channel_ > 512) {
            channel_ = 1;
            ++round_;
        }
    }

private:
    int channel_ = 1;
    int round_ = 1;
};

// The emulator on COM1 and a driver after init and Enable, with the line
// quiet again (Enable's answers read). The helper prints nothing; its
// setOnDmxIn sees each DMX-In value.
struct LineRig {
    LineRig(const Context& c, bool loopback, bool trace = false);
    EmulatorProcess emulator;
    host::HelperObject helper;
    DriverSession session;
};

// One row of the table printed at the end.
struct Row {
    std::string figure;
    std::string limit;
    std::string measured;
    std::string ratio;
    std::string goal;
};
void addRow(Row row);
void printRows();

// The host's resident memory from the fifth second of a run on (`rss`:
// seconds into the run and kB): "<name>: resident ..." printed, and the row
// "<row>: host's memory growth from 5 s to <elapsed> s" (met when it grew by
// 512 kB at most).
void reportMemory(const char* name, const char* row, const std::vector<std::pair<double, long>>& rss, double elapsed);

}  // namespace quillon::bench
