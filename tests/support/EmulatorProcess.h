// quillon-emu as a child process, spoken to through its control lines, with
// the moment each value and each switch reached the emulated interface.
//
// A thread of ours reads everything the emulator prints: reply lines wait
// for line(), and while recording, each trace line of a channel value is kept
// with the moment it was read, which is when the interface holds that value
// (the emulator traces a command right after storing it) or at most a pause
// of the reader later. Failures (no link, no answer) throw
// std::runtime_error.
#pragma once

#include "support/ChildProcess.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillon::test {

// A channel value the interface took in, with the moment it was read.
struct Arrival {
    std::chrono::steady_clock::time_point at;
    int channel;
    int value;
};

// A command that switches the interface ("tx off", "rx on", "reset", ...),
// with the moment it was read.
struct Switch {
    std::chrono::steady_clock::time_point at;
    std::string what;
};

struct EmulatorSetup {
    bool loopback = true;  // every value received comes back as DMX-In
    bool trace = false;    // a trace line per command (needed for recording)
};

class EmulatorProcess {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto ReaderPause = std::chrono::milliseconds(1);

    // Runs `program` paced at the line rate and linked as COM1 in
    // `portsDir`; returns once the link is there.
    EmulatorProcess(const std::string& program, const std::filesystem::path& portsDir, EmulatorSetup setup);
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    void send(const std::string& text) { child_.send(text); }

    // The next reply line that starts with `prefix` (others are skipped).
    std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds limit);

    // Channel values and switches the interface takes in from now on, with
    // their times.
    void startRecording();
    std::vector<Arrival> stopRecording();
    // While recording: what was recorded so far, from the `from`th entry on.
    std::vector<Arrival> arrivalsFrom(std::size_t from);
    std::vector<Switch> switchesFrom(std::size_t from);

    // The emulator's counts ("stats").
    struct Stats {
        std::uint64_t commands = 0;
        std::uint64_t sets = 0;
        std::uint64_t in = 0;
        std::uint64_t out = 0;
        std::uint64_t dropped = 0;
    };
    Stats stats();
    // The 512 values the interface holds ("universe").
    std::vector<int> universe();

private:
    // Asks the emulator to quit and waits for it and the reader.
    void finish();
    void readAll();
    void record(std::string_view line, Clock::time_point at);

    ChildProcess child_;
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

}  // namespace quillon::test
