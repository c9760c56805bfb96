// quillon-emu as a child process: its control lines, its reader thread and
// the values and switches recorded from its trace.
#include "support/EmulatorProcess.h"

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// Runs the emulator as a child process, sends it commands and sorts what it prints. A reader
// thread splits the output into lines: those starting with "cmd " go to record(), the others into
// a queue that line() empties. stats() and universe() send a command and then wait in line() for
// its reply. As line() throws away replies that do not match, two threads asking at once could
// lose each other's answers. The mutex guards the queue, the recorded lists and the flags.
std::vector<std::string> arguments(const std::string& program, const std::filesystem::path& portsDir,
                                   EmulatorSetup setup)
{
    std::vector<std::string> args = {program, "--paced", "--link", "1", "--ports-dir", portsDir.string()};
    if (!setup.trace) {
        args.push_back("--quiet");
    }
    if (!setup.loopback) {
        args.push_back("--no-loopback");
    }
    return args;
}

// An index at or past the end gives an empty list, so a caller can keep asking from the count it
// has already seen.
template <typename Entry>
std::vector<Entry> tail(const std::vector<Entry>& all, std::size_t from)
{
    return from < all.size() ? std::vector<Entry>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end())
                             : std::vector<Entry>{};
}

}  // namespace

EmulatorProcess::EmulatorProcess(const std::string& program, const std::filesystem::path& portsDir, EmulatorSetup setup)
    : child_(arguments(program, portsDir, setup), currentEnvironment()),
      out_(child_.takeOutput())
{
    // Started in the body, when out_, the mutex and the condition variable already exist for the
    // thread to use.
    reader_ = std::thread([this] { readAll(); });
    if (!line("linked ", 10s)) {
        // The destructor does not run when a constructor throws, and destroying a thread that was
        // not joined would end the program.
        finish();
        throw std::runtime_error("quillon-emu did not link COM1");
    }
}

EmulatorProcess::~EmulatorProcess() { finish(); }

// The output is closed last, because the reader reads from it until it is joined.
void EmulatorProcess::finish()
{
    send("quit");
    child_.closeInput();
    child_.waitExit(5s);  // killed when it takes longer
    reader_.join();       // the child's end of the pipe is closed now
    ::close(out_);
}

std::optional<std::string> EmulatorProcess::line(const std::string& prefix, std::chrono::milliseconds limit)
{
    // One deadline for the whole call: lines that do not match do not extend the wait.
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
        // Tested only once the queue is empty, so a reply printed just before the child ended is
        // still found.
        if (ended_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return std::nullopt;
        }
    }
}

void EmulatorProcess::startRecording()
{
    std::lock_guard lock(mutex_);
    arrivals_.clear();
    recording_ = true;
}

std::vector<Arrival> EmulatorProcess::stopRecording()
{
    std::lock_guard lock(mutex_);
    recording_ = false;
    // The switches are discarded here, so switchesFrom() has to be called before recording stops.
    switches_.clear();
    return std::move(arrivals_);
}

std::vector<Arrival> EmulatorProcess::arrivalsFrom(std::size_t from)
{
    std::lock_guard lock(mutex_);
    return tail(arrivals_, from);
}

std::vector<Switch> EmulatorProcess::switchesFrom(std::size_t from)
{
    std::lock_guard lock(mutex_);
    return tail(switches_, from);
}

EmulatorProcess::Stats EmulatorProcess::stats()
{
    send("stats");
    const auto reply = line("stats ", 10s);
    if (!reply) {
        throw std::runtime_error("no stats from quillon-emu");
    }
    std::istringstream words(*reply);
    Stats s;
    std::string word;
    while (words >> word) {
        // Each word is tried as a name, and a known name takes the number after it. In "stats
        // commands 12 sets 3" the leading word matches nothing; unknown names and their numbers
        // are passed over the same way.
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

std::vector<int> EmulatorProcess::universe()
{
    send("universe");
    const auto reply = line("universe ", 10s);
    if (!reply) {
        throw std::runtime_error("no universe from quillon-emu");
    }
    // Skips the 9 characters of "universe "; reading stops at the first word that is not a number.
    std::istringstream words(reply->substr(9));
    std::vector<int> values;
    int v = 0;
    while (words >> v) {
        values.push_back(v);
    }
    return values;
}

void EmulatorProcess::readAll()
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
        // Taken before the lock, so waiting for the mutex does not make it later. All lines
        // completed by this read share it.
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
        // Keeps an unfinished last line, to be completed by the next read.
        partial.erase(0, from);
        changed_.notify_all();
        // A short pause gathers the next few lines into one read: fewer
        // wake-ups taken from the host's thread on two cores. A value's time
        // is then late by at most the pause, never early.
        std::this_thread::sleep_for(ReaderPause);
    }
    std::lock_guard lock(mutex_);
    // Wakes a waiting line(), which then gives up at once instead of using up its limit.
    ended_ = true;
    changed_.notify_all();
}

// "cmd 48 04 c8 set 5 200" (and "... unchanged"): the interface holds it.
// "cmd 20 tx off", "cmd 10 reset": a switch of the interface.
void EmulatorProcess::record(std::string_view l, Clock::time_point at)
{
    if (!recording_) {
        return;
    }
    // Compared with the end of the line, whatever code stands before it; the size test keeps the
    // subtraction from wrapping.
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
    // For "cmd 48 04 c8 set 5 200" the scan starts at "5 200" and keeps channel 5, value 200. A
    // trailing "unchanged" is not read.
    if (std::sscanf(std::string(l.substr(set + 5)).c_str(), "%d %d", &channel, &value) == 2) {
        arrivals_.push_back({at, channel, value});
    }
}

}  // namespace quillon::test
