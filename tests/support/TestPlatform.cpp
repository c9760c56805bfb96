// The test doubles of the platform seams: the serial control, the settings in memory, the rest.
#include "support/TestPlatform.h"

#include "driver/modMain.h"

#include <fstream>
#include <sstream>

namespace quillon::test {

// Stands in for the platform during a test: controls, timers and settings live in memory, and
// calls are recorded for the test to inspect. Created doubles are owned by the caller, while the
// platform keeps raw pointers so a test can drive them. Serial input waits in a buffer until read,
// output is appended to a list of writes, and a drain request is answered once the backlog falls
// to its mark. The shared module state is reset at both ends of the platform's life.
Bytes dmxIn(int first, int count)
{
    Bytes out;
    for (int i = first; i < first + count; ++i) {
        // The two remainders drift apart after 250: index 251 gives bytes 251 and 0, index 256
        // gives 0 and 5.
        out.insert(out.end(), {0xFE, static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i % 251)});
    }
    return out;
}

void FakeSerial::setCommPort(int port)
{
    // Recorded before the checks, so refused numbers are listed too.
    portsSet.push_back(port);
    if (throwOnPort || port < 1) {
        throw PlatformError(PlatformError::Kind::Device, "Invalid port number");
    }
    if (open_) {
        throw PlatformError(PlatformError::Kind::Device, "Port already open");
    }
    port_ = port;
}

void FakeSerial::setPortOpen(bool open)
{
    if (open == open_) {
        throw PlatformError(PlatformError::Kind::Device, open ? "Port already open" : "Port already closed");
    }
    if (open) {
        if (throwOnOpen) {
            throw PlatformError(PlatformError::Kind::Device, "Port not available");
        }
        // Fails silently: open_ stays false and opens is not counted, so the caller has to ask
        // portOpen().
        if (failOpen) {
            return;
        }
        ++opens;
    } else {
        ++closes;
        // A closed port forgets the line's backlog and any drain request.
        backlog = 0;
        drainMark.reset();
    }
    open_ = open;
}

void FakeSerial::output(std::span<const std::uint8_t> bytes)
{
    if (!open_) {
        throw PlatformError(PlatformError::Kind::Device, "Operation valid only when the port is open");
    }
    writes.emplace_back(bytes.begin(), bytes.end());
    if (backlogGrows) {
        backlog += bytes.size();
    }
}

void FakeSerial::requestDrained(std::size_t bytes) { drainMark = bytes; }

void FakeSerial::setBacklog(std::size_t bytes)
{
    backlog = bytes;
    if (drainMark && backlog <= *drainMark) {
        // Cleared before the call, so the handler can place a new request that survives it.
        drainMark.reset();
        drained();
    }
}

void FakeSerial::failWrites(const std::string& reason)
{
    // Closing a closed port throws, hence the test. The handler of writeFailed() then finds the
    // port already closed.
    if (open_) {
        setPortOpen(false);
    }
    writeFailed(reason);
}

void FakeSerial::drainLine()
{
    // A drained handler may write or ask again, so this repeats; the limit ends a handler that
    // never stops asking.
    for (int round = 0; round < 100000 && (drainMark || backlog > 0); ++round) {
        setBacklog(0);
    }
}

std::vector<std::uint8_t> FakeSerial::input()
{
    Bytes out;
    // Takes the bytes and empties the buffer in one step, so none is read twice.
    out.swap(waiting_);
    return out;
}

void FakeSerial::deliver(const Bytes& bytes)
{
    waiting_.insert(waiting_.end(), bytes.begin(), bytes.end());
    dataReceived();
}

void FakeSerial::lose(const std::string& why)
{
    failure = {"/dev/fake0", why};
    // Set directly instead of through setPortOpen(): closes is not counted, and the backlog and
    // drain mark stay.
    open_ = false;
}

Bytes FakeSerial::written() const
{
    Bytes all;
    for (const auto& w : writes) {
        all.insert(all.end(), w.begin(), w.end());
    }
    return all;
}

std::optional<std::string> MemorySettings::getSetting(const std::string& application, const std::string& section,
                                                      const std::string& key)
{
    // Noted before a possible failure, so failed reads are listed too.
    reads.push_back(key);
    if (failReads) {
        throw PlatformError(PlatformError::Kind::Settings, "Settings store cannot be read");
    }
    const auto it = values.find({application, section, key});
    if (it == values.end()) {
        return std::nullopt;
    }
    return it->second;
}

void MemorySettings::saveSetting(const std::string& application, const std::string& section, const std::string& key,
                                 const std::string& value)
{
    writes.push_back(key);
    if (failWrites) {
        throw PlatformError(PlatformError::Kind::Settings, "Settings store cannot be written");
    }
    values[{application, section, key}] = value;
}

TestPlatform::TestPlatform() : scope_(*this)
{
    folder = temp_.path();
    resetModMain();
}

TestPlatform::~TestPlatform()
{
    // The shared state holds objects made by this backend: release them first.
    resetModMain();
    *alive_ = false;
}

std::unique_ptr<SerialControl> TestPlatform::createSerialControl()
{
    auto control = std::make_unique<FakeSerial>();
    serial = control.get();
    return control;
}

std::unique_ptr<Timer> TestPlatform::createTimer()
{
    // The callback shares the alive flag, so a timer that outlives the platform does not touch the
    // destroyed list.
    auto timer = std::make_unique<FakeTimer>([this, alive = alive_](FakeTimer* gone) {
        if (*alive) {
            std::erase(timers, gone);
        }
    });
    timers.push_back(timer.get());
    return timer;
}

void TestPlatform::showInformation(const std::string& title, const std::string& text)
{
    boxes.push_back({title, text});
    if (whileBoxOpen) {
        // Runs a copy, so the callback may replace or clear whileBoxOpen while it is running.
        auto nested = whileBoxOpen;
        nested();
    }
}

std::vector<std::string> TestPlatform::logLines() const
{
    std::vector<std::string> lines;
    std::ifstream in(folder / "Quillon.log", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // "<date> <time>: message (Debuglevel n)\r"
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto colon = line.find(": ");
        // Cuts after the first ": " and leaves later ones in the message; a line without one is
        // kept whole.
        lines.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return lines;
}

void TestPlatform::clearLog() const
{
    std::error_code ignored;
    std::filesystem::remove(folder / "Quillon.log", ignored);
}

}  // namespace quillon::test
