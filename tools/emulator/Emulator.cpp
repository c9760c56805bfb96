// The emulated interface: one thread that carries bytes between the
// pseudo-terminal (PseudoTerminal) and the interface's protocol (Device) over
// the line (PacedLine), and the interface's state behind one mutex.
//
// The thread's loop: read what the line allows, decode whole commands, queue
// their answers, write what the line allows, then wait in ppoll for the next
// byte, room to write, a wake-up from the API or the pacing deadline.
#include "Emulator.h"

#include "Device.h"
#include "PacedLine.h"
#include "PseudoTerminal.h"

#include "link/Protocol.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillon::emu {

static_assert(PacedBytesPerSecond == InterfaceLine.bytesPerSecond(), "8N1: one start, eight data, one stop bit");

namespace {

using Clock = LineClock::Clock;

// How often to look whether a closed slave has been opened again.
constexpr auto ClosedSlaveRecheck = std::chrono::milliseconds(5);
constexpr std::size_t ReadChunk = 4096;

}  // namespace

struct Emulator::Impl {
    // --- guarded by `mutex` ----------------------------------------------------
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    PacedLine line;
    Device device;
    std::string path;
    bool stopping = false;

    // --- the thread's own --------------------------------------------------------
    bool slaveClosed = false;

    // --- lifecycle, guarded by `lifecycle` -----------------------------------------
    std::mutex lifecycle;
    std::thread thread;
    PseudoTerminal pty;

    explicit Impl(EmulatorOptions o) : device(std::move(o), line) {}

    void wake() const { pty.wake(); }

    // --- the thread -------------------------------------------------------------------

    void emit(std::vector<std::string>& traces)
    {
        if (traces.empty()) {
            return;
        }
        std::function<void(const std::string&)> trace;
        {
            std::lock_guard lock(mutex);
            trace = device.options.trace;
        }
        if (trace) {
            for (const auto& line : traces) {
                trace(line);
            }
        }
        traces.clear();
    }

    // Reads up to `limit` bytes; false when the slave has gone (EIO).
    bool readSome(std::size_t limit, std::size_t& got, std::vector<std::string>& traces)
    {
        std::uint8_t buffer[ReadChunk];
        const auto n = pty.read(buffer, std::min(limit, sizeof buffer));
        got = 0;
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            std::lock_guard lock(mutex);
            device.decode(buffer, got, traces);
            changed.notify_all();
            return true;
        }
        if (n == 0) {
            return false;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }

    // The host closed its end: take in what it wrote last, then forget the
    // answers it will never read, in our queue and in the pty. A host that
    // has already opened the port again keeps them: dropping them then could
    // lose the answers to its first commands.
    void slaveGone(std::vector<std::string>& traces)
    {
        std::size_t got = 0;
        while (readSome(ReadChunk, got, traces) && got > 0) {
        }
        if (!pty.hungUp()) {
            return;
        }
        std::string slavePath;
        {
            std::lock_guard lock(mutex);
            device.stats.bytesDropped += line.forget();
            ++device.stats.hostCloses;
            device.partial.clear();
            slavePath = path;
        }
        pty.discardOutput(slavePath);
        slaveClosed = true;
    }

    // What one turn of the loop waits for when it has nothing to do at once.
    struct Wait {
        std::optional<Clock::time_point> deadline;
        bool read = true;
        bool write = false;
    };

    void run()
    {
        std::vector<std::string> traces;
        for (;;) {
            emit(traces);
            bool paced;
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    return;
                }
                paced = device.options.paced;
            }
            if (slaveClosed && stillClosed(traces)) {
                continue;
            }
            const auto now = Clock::now();
            Wait wait;
            if (paced && readPaced(now, wait, traces)) {
                continue;
            }
            if (writeAnswers(paced, now, wait)) {
                continue;
            }
            waitAndRead(paced, wait, traces);
        }
    }

    // While no host has the slave open: true as long as that lasts (after
    // taking in what a host wrote, or a short wait); false once one has.
    bool stillClosed(std::vector<std::string>& traces)
    {
        if (!pty.hungUp()) {
            slaveClosed = false;
            return false;
        }
        // A host may open, write and close again between two looks: take in
        // what it wrote rather than leave it in the pty until the next open.
        if (pty.pending() > 0) {
            std::size_t got = 0;
            readSome(ReadChunk, got, traces);
            return true;
        }
        pty.idle(ClosedSlaveRecheck);
        return true;
    }

    // Paced reading: takes in what the line has carried by `now`. True when
    // it read (or found the slave gone); otherwise `wait` says when to look
    // again.
    bool readPaced(Clock::time_point now, Wait& wait, std::vector<std::string>& traces)
    {
        const std::size_t pending = pty.pending();
        std::size_t allowed = 0;
        {
            std::lock_guard lock(mutex);
            allowed = line.readAllowance(now, pending, wait.deadline);
        }
        if (wait.deadline) {
            wait.read = false;
        }
        if (allowed == 0) {
            return false;
        }
        std::size_t got = 0;
        if (!readSome(allowed, got, traces)) {
            slaveGone(traces);
            return true;
        }
        std::lock_guard lock(mutex);
        line.read(got);
        return true;
    }

    // Writes queued answers, as many as the line carries by `now` when
    // paced. True when it wrote; otherwise `wait` says when to try again or
    // that the pty is full.
    bool writeAnswers(bool paced, Clock::time_point now, Wait& wait)
    {
        std::unique_lock lock(mutex);
        device.topUpFlood(now, wait.deadline);
        const std::size_t allowed = line.writeAllowance(paced, now, wait.deadline);
        if (allowed == 0) {
            return false;
        }
        const std::vector<std::uint8_t> chunk = line.front(std::min(allowed, ReadChunk));
        const auto n = pty.write(chunk.data(), chunk.size());
        bool wrote = false;
        if (n > 0) {
            const auto written = static_cast<std::size_t>(n);
            line.wrote(written);
            device.stats.bytesOut += written;
            wrote = true;
        }
        if (n < static_cast<ssize_t>(chunk.size())) {
            // The host is not reading: wait for room, and do not let the
            // idle time count as line time.
            wait.write = true;
            line.stalled(Clock::now());
        }
        return wrote;
    }

    // Sleeps until a wake-up, the deadline, or the pty is ready, then reads
    // unpaced. Unpaced reading happens here, after the writes, so a flood of
    // commands cannot starve the answers.
    void waitAndRead(bool paced, const Wait& wait, std::vector<std::string>& traces)
    {
        const auto ready = pty.wait(wait.read, wait.write, wait.deadline);
        if (!ready) {
            return;
        }
        // With pacing the next turn of the loop reads at the line's rate.
        if (ready->readable && !paced) {
            std::size_t got = 0;
            if (!readSome(ReadChunk, got, traces)) {
                slaveGone(traces);
                return;
            }
        }
        if (ready->hungUp) {
            slaveGone(traces);
        }
    }

    // --- lifecycle (under `lifecycle`) ---------------------------------------------------

    std::string open()
    {
        const std::string name = pty.open();
        device.partial.clear();
        slaveClosed = false;
        {
            std::lock_guard lock(mutex);
            stopping = false;
            path = name;
            line.restart(Clock::now());
        }
        thread = std::thread([this] { run(); });
        return name;
    }

    void close()
    {
        if (!thread.joinable()) {
            return;
        }
        {
            std::lock_guard lock(mutex);
            stopping = true;
            path.clear();
        }
        wake();
        thread.join();
        pty.close();
    }
};

Emulator::Emulator(EmulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{
    auto& text = impl_->device.options.versionText;
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
}

Emulator::~Emulator() { stop(); }

std::string Emulator::start()
{
    std::lock_guard life(impl_->lifecycle);
    if (impl_->thread.joinable()) {
        return devicePath();
    }
    return impl_->open();
}

void Emulator::stop()
{
    std::lock_guard life(impl_->lifecycle);
    impl_->close();
}

void Emulator::unplug() { stop(); }

std::string Emulator::plug()
{
    std::lock_guard life(impl_->lifecycle);
    impl_->close();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->device.powerUp();
    }
    return impl_->open();
}

std::string Emulator::devicePath() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->path;
}

bool Emulator::setDmxIn(int channel, std::uint8_t value)
{
    if (!isValidChannel(channel)) {
        return false;
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->device.feedDmxIn(channel, value);
    }
    impl_->wake();
    return true;
}

void Emulator::inject(std::vector<std::uint8_t> bytes)
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->device.send(bytes);
    }
    impl_->wake();
}

void Emulator::flood(std::chrono::milliseconds length)
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->device.floodUntil = Clock::now() + length;
    }
    impl_->wake();
}

void Emulator::setLoopback(bool on)
{
    std::lock_guard lock(impl_->mutex);
    impl_->device.options.loopback = on;
}

void Emulator::setPaced(bool on)
{
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->device.options.paced == on) {
            return;
        }
        impl_->device.options.paced = on;
        impl_->line.restart(Clock::now());
    }
    impl_->wake();
}

void Emulator::setVersion(std::uint8_t versionByte, std::string text)
{
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    std::lock_guard lock(impl_->mutex);
    impl_->device.options.versionByte = versionByte;
    impl_->device.options.versionText = std::move(text);
}

void Emulator::setFrameRate(std::uint8_t framesPerSecond)
{
    std::lock_guard lock(impl_->mutex);
    impl_->device.options.frameRate = framesPerSecond;
}

void Emulator::setStartCode(std::uint8_t startCode)
{
    std::lock_guard lock(impl_->mutex);
    impl_->device.options.startCode = startCode;
}

std::array<std::uint8_t, 512> Emulator::universe() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->device.dmxOut;
}

std::array<std::uint8_t, 512> Emulator::dmxInUniverse() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->device.dmxIn;
}

bool Emulator::txEnabled() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->device.tx;
}

bool Emulator::rxEnabled() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->device.rx;
}

bool Emulator::paced() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->device.options.paced;
}

bool Emulator::loopback() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->device.options.loopback;
}

std::uint64_t Emulator::commandsReceived() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->device.stats.commands;
}

std::uint64_t Emulator::channelSets() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->device.stats.channelSets;
}

EmulatorStats Emulator::stats() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->device.stats;
}

bool Emulator::waitForCommands(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->device.stats.commands >= count; });
}

}  // namespace quillon::emu
