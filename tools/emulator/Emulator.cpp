// The emulated interface: a pty master, one thread that reads commands and
// writes answers, and the interface's state behind one mutex.
//
// The thread's loop: read what the line allows, decode whole commands, queue
// their answers, write what the line allows, then wait in ppoll for the next
// byte, room to write, a wake-up from the API or the pacing deadline. A
// command of 0x48/0x49 may arrive split over reads; the partial bytes wait
// in `partial`.
#include "Emulator.h"

#include "link/Protocol.h"
#include "platform/LineClock.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace quillon::emu {

static_assert(PacedBytesPerSecond == InterfaceLine.bytesPerSecond(), "8N1: one start, eight data, one stop bit");

namespace {

using Clock = LineClock::Clock;

constexpr std::uint8_t SetChannelValueHigh = static_cast<std::uint8_t>(codeForChannel(SetChannelValue, LastChannel));
constexpr std::size_t UniverseSize = LastChannel;

// Bytes the line may move in one wake-up when paced: under a millisecond of
// wire time, so pacing costs a few hundred wake-ups a second.
constexpr std::size_t PacedBatch = 8;
// Answers the host does not read pile up here; past this they are dropped.
constexpr std::size_t MaxQueuedBytes = std::size_t{1} << 20;
// How often to look whether a closed slave has been opened again.
constexpr auto ClosedSlaveRecheck = std::chrono::milliseconds(5);
constexpr std::size_t ReadChunk = 4096;

std::string hexByte(std::uint8_t b)
{
    char text[3];
    std::snprintf(text, sizeof text, "%02x", b);
    return text;
}

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
    }
    fd = -1;
}

}  // namespace

struct Emulator::Impl {
    // --- guarded by `mutex` ----------------------------------------------------
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    EmulatorOptions options;
    std::array<std::uint8_t, UniverseSize> dmxOut{};
    std::array<std::uint8_t, UniverseSize> dmxIn{};
    bool tx = false;
    bool rx = false;
    bool inSeen = false;
    int highestIn = 0;
    std::deque<std::uint8_t> outQueue;
    EmulatorStats stats;
    LineClock rxPacer{InterfaceLine};
    LineClock txPacer{InterfaceLine};
    bool rxBusy = false;
    std::string path;
    // A DMX-In flood: until then, changes go out as fast as the line takes
    // them (while DMX-In is on), topped up a little at a time so the queue
    // stays small whatever the host reads.
    Clock::time_point floodUntil{};
    std::uint32_t floodCount = 0;

    // --- the thread's own --------------------------------------------------------
    std::vector<std::uint8_t> partial;
    bool slaveClosed = false;

    // --- lifecycle, guarded by `lifecycle` -----------------------------------------
    std::mutex lifecycle;
    std::thread thread;
    int master = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    bool stopping = false;  // under `mutex`

    explicit Impl(EmulatorOptions o) : options(std::move(o)) {}

    void wake() const
    {
        if (wakeWrite >= 0) {
            const std::uint8_t b = 0;
            [[maybe_unused]] auto n = ::write(wakeWrite, &b, 1);
        }
    }

    // --- the device (under `mutex`) ---------------------------------------------------

    void send(std::initializer_list<std::uint8_t> bytes) { send(std::vector<std::uint8_t>(bytes)); }
    void send(const std::vector<std::uint8_t>& bytes)
    {
        if (bytes.empty()) {
            return;
        }
        if (outQueue.size() + bytes.size() > MaxQueuedBytes) {
            stats.bytesDropped += bytes.size();
            return;
        }
        if (outQueue.empty()) {
            txPacer.begin(Clock::now());
        }
        outQueue.insert(outQueue.end(), bytes.begin(), bytes.end());
    }

    void feedDmxIn(int channel, std::uint8_t value)
    {
        inSeen = true;
        highestIn = std::max(highestIn, channel);
        auto& held = dmxIn[static_cast<std::size_t>(channel - 1)];
        if (held == value) {
            return;
        }
        held = value;
        if (rx) {
            send({static_cast<std::uint8_t>(codeForChannel(msg::DMXValueLow, channel)), addressByte(channel), value});
        }
    }

    void powerUp()
    {
        dmxOut.fill(0);
        dmxIn.fill(0);
        tx = rx = inSeen = false;
        highestIn = 0;
        outQueue.clear();
    }

    static std::size_t commandLength(std::uint8_t code)
    {
        return code == SetChannelValue || code == SetChannelValueHigh ? 3 : 1;
    }

    // Answers one whole command; returns its trace line.
    std::string execute(const std::uint8_t* cmd, std::size_t length)
    {
        std::string line = "cmd";
        for (std::size_t i = 0; i < length; ++i) {
            line += ' ' + hexByte(cmd[i]);
        }
        ++stats.commands;
        const std::uint8_t code = cmd[0];
        switch (code) {
        case NoOperation: send({msg::NoOperationDone}); return line + " nop";
        case ResetInterface:
            // Switches both directions off; the universes stay as the plugin's cache expects.
            tx = rx = false;
            send({msg::InterfaceReset});
            return line + " reset";
        case QueryVersion: {
            std::vector<std::uint8_t> answer{msg::Version, options.versionByte};
            answer.insert(answer.end(), options.versionText.begin(), options.versionText.end());
            answer.push_back(0);
            send(answer);
            return line + " version";
        }
        case EnableTx:
            tx = true;
            send({msg::TxEnabled});
            return line + " tx on";
        case DisableTx:
            tx = false;
            send({msg::TxDisabled});
            return line + " tx off";
        case EnableRx:
            rx = true;
            send({msg::RxEnabled});
            return line + " rx on";
        case DisableRx:
            rx = false;
            send({msg::RxDisabled});
            return line + " rx off";
        case QueryLastChannel:
            if (!inSeen) {
                send({msg::MonitorNotStarted});
            } else {
                send({static_cast<std::uint8_t>(codeForChannel(msg::LastChannelLow, highestIn)),
                      addressByte(highestIn)});
            }
            return line + " query lastchannel";
        case QueryFrameRate:
            send(inSeen ? std::vector<std::uint8_t>{msg::FrameRate, options.frameRate}
                        : std::vector<std::uint8_t>{msg::MonitorNotStarted});
            return line + " query framerate";
        case QueryStartCode:
            send(inSeen ? std::vector<std::uint8_t>{msg::StartCode, options.startCode}
                        : std::vector<std::uint8_t>{msg::MonitorNotStarted});
            return line + " query startcode";
        case SetChannelValue:
        case SetChannelValueHigh: {
            const int channel = (code == SetChannelValueHigh ? ChannelsPerHalf : 0) + cmd[1] + FirstChannel;
            const std::uint8_t value = cmd[2];
            ++stats.channelSets;
            auto& held = dmxOut[static_cast<std::size_t>(channel - 1)];
            const bool same = held == value;
            held = value;
            send({msg::ChannelSet});
            if (!same && options.loopback) {
                feedDmxIn(channel, value);
            }
            return line + " set " + std::to_string(channel) + ' ' + std::to_string(value) + (same ? " unchanged" : "");
        }
        default: send({msg::UnknownCommand}); return line + " unknown";
        }
    }

    // Splits the bytes read into commands by their fixed lengths.
    void decode(const std::uint8_t* data, std::size_t size, std::vector<std::string>& traces)
    {
        stats.bytesIn += size;
        for (std::size_t i = 0; i < size; ++i) {
            partial.push_back(data[i]);
            if (partial.size() == commandLength(partial.front())) {
                traces.push_back(execute(partial.data(), partial.size()));
                partial.clear();
            }
        }
    }

    // --- the thread -------------------------------------------------------------------

    void emit(std::vector<std::string>& traces)
    {
        if (traces.empty()) {
            return;
        }
        std::function<void(const std::string&)> trace;
        {
            std::lock_guard lock(mutex);
            trace = options.trace;
        }
        if (trace) {
            for (const auto& line : traces) {
                trace(line);
            }
        }
        traces.clear();
    }

    void drainWake()
    {
        std::uint8_t sink[64];
        while (::read(wakeRead, sink, sizeof sink) > 0) {
        }
    }

    // Reads up to `limit` bytes; false when the slave has gone (EIO).
    bool readSome(std::size_t limit, std::size_t& got, std::vector<std::string>& traces)
    {
        std::uint8_t buffer[ReadChunk];
        const auto n = ::read(master, buffer, std::min(limit, sizeof buffer));
        got = 0;
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            std::lock_guard lock(mutex);
            decode(buffer, got, traces);
            changed.notify_all();
            return true;
        }
        if (n == 0) {
            return false;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }

    bool slaveHungUp() const
    {
        pollfd probe{master, 0, 0};
        return ::poll(&probe, 1, 0) > 0 && (probe.revents & POLLHUP);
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
        if (!slaveHungUp()) {
            return;
        }
        std::string slavePath;
        {
            std::lock_guard lock(mutex);
            stats.bytesDropped += outQueue.size();
            ++stats.hostCloses;
            outQueue.clear();
            partial.clear();
            rxBusy = false;
            slavePath = path;
        }
        // Bytes already written wait in the slave's input queue, and once the
        // kernel has moved them there a flush from the master no longer
        // reaches them: flush from a slave descriptor of our own.
        ::tcflush(master, TCOFLUSH);
        const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave >= 0) {
            ::tcflush(slave, TCIFLUSH);
            ::close(slave);
        }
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
                paced = options.paced;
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
        if (!slaveHungUp()) {
            slaveClosed = false;
            return false;
        }
        // A host may open, write and close again between two looks: take in
        // what it wrote rather than leave it in the pty until the next open.
        int pending = 0;
        if (::ioctl(master, FIONREAD, &pending) == 0 && pending > 0) {
            std::size_t got = 0;
            readSome(ReadChunk, got, traces);
            return true;
        }
        pollfd w{wakeRead, POLLIN, 0};
        ::poll(&w, 1, static_cast<int>(ClosedSlaveRecheck.count()));
        drainWake();
        return true;
    }

    // Paced reading: takes in what the line has carried by `now`. True when
    // it read (or found the slave gone); otherwise `wait` says when to look
    // again.
    bool readPaced(Clock::time_point now, Wait& wait, std::vector<std::string>& traces)
    {
        int pending = 0;
        if (::ioctl(master, FIONREAD, &pending) < 0) {
            pending = 0;
        }
        std::size_t allowed = 0;
        std::size_t want = 0;
        {
            std::lock_guard lock(mutex);
            if (pending <= 0) {
                rxBusy = false;
            } else {
                if (!rxBusy) {
                    rxBusy = true;
                    rxPacer.begin(now);
                }
                allowed = rxPacer.allowed(now);
                want = std::min<std::size_t>(static_cast<std::size_t>(pending), PacedBatch);
                if (allowed < want) {
                    wait.deadline = rxPacer.readyAt(want);
                    wait.read = false;
                }
            }
        }
        if (pending <= 0 || allowed < want) {
            return false;
        }
        std::size_t got = 0;
        if (!readSome(std::min<std::size_t>(allowed, static_cast<std::size_t>(pending)), got, traces)) {
            slaveGone(traces);
            return true;
        }
        std::lock_guard lock(mutex);
        rxPacer.take(got);
        return true;
    }

    // Writes queued answers, as many as the line carries by `now` when
    // paced. True when it wrote; otherwise `wait` says when to try again or
    // that the pty is full.
    bool writeAnswers(bool paced, Clock::time_point now, Wait& wait)
    {
        std::unique_lock lock(mutex);
        topUpFlood(now, wait);
        if (outQueue.empty()) {
            return false;
        }
        std::size_t allowed = outQueue.size();
        if (paced) {
            const std::size_t want = std::min(outQueue.size(), PacedBatch);
            allowed = std::min(allowed, txPacer.allowed(now));
            if (allowed < want) {
                const auto at = txPacer.readyAt(want);
                wait.deadline = wait.deadline ? std::min(*wait.deadline, at) : at;
                allowed = 0;
            }
        }
        if (allowed == 0) {
            return false;
        }
        std::uint8_t chunk[ReadChunk];
        const std::size_t count = std::min(allowed, sizeof chunk);
        std::copy_n(outQueue.begin(), count, chunk);
        const auto n = ::write(master, chunk, count);
        bool wrote = false;
        if (n > 0) {
            const auto written = static_cast<std::size_t>(n);
            outQueue.erase(outQueue.begin(), outQueue.begin() + static_cast<std::ptrdiff_t>(written));
            stats.bytesOut += written;
            txPacer.take(written);
            wrote = true;
        }
        if (n < static_cast<ssize_t>(count)) {
            // The host is not reading: wait for room, and do not let the
            // idle time count as wire time.
            wait.write = true;
            txPacer.begin(Clock::now());
        }
        return wrote;
    }

    void topUpFlood(Clock::time_point now, Wait& wait)
    {
        if (now >= floodUntil) {
            return;
        }
        while (rx && outQueue.size() < PacedBatch) {
            ++floodCount;
            const int channel = static_cast<int>(floodCount % UniverseSize) + FirstChannel;
            const auto value = static_cast<std::uint8_t>((floodCount / UniverseSize + channel) & 0xFF);
            dmxIn[static_cast<std::size_t>(channel - 1)] = value;
            inSeen = true;
            highestIn = std::max(highestIn, channel);
            send({static_cast<std::uint8_t>(codeForChannel(msg::DMXValueLow, channel)), addressByte(channel), value});
        }
        // Look again when the flood ends, or soon while DMX-In is off.
        const auto next = rx ? floodUntil : std::min(floodUntil, now + std::chrono::milliseconds(10));
        wait.deadline = wait.deadline ? std::min(*wait.deadline, next) : next;
    }

    // Sleeps until a wake-up, the deadline, or the pty is ready, then reads
    // unpaced. Unpaced reading happens here, after the writes, so a flood of
    // commands cannot starve the answers.
    void waitAndRead(bool paced, const Wait& wait, std::vector<std::string>& traces)
    {
        pollfd fds[2] = {{wakeRead, POLLIN, 0}, {master, 0, 0}};
        if (wait.read) {
            fds[1].events |= POLLIN;
        }
        if (wait.write) {
            fds[1].events |= POLLOUT;
        }
        timespec timeout{};
        timespec* timeoutPtr = nullptr;
        if (wait.deadline) {
            const auto left = std::max(Clock::duration::zero(), *wait.deadline - Clock::now());
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
            timeoutPtr = &timeout;
        }
        if (::ppoll(fds, 2, timeoutPtr, nullptr) < 0) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            drainWake();
        }
        // With pacing the next turn of the loop reads at the line's rate.
        if ((fds[1].revents & POLLIN) && !paced) {
            std::size_t got = 0;
            if (!readSome(ReadChunk, got, traces)) {
                slaveGone(traces);
                return;
            }
        }
        if (fds[1].revents & (POLLHUP | POLLERR)) {
            slaveGone(traces);
        }
    }

    // --- lifecycle (under `lifecycle`) ---------------------------------------------------

    std::string open()
    {
        int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "posix_openpt");
        }
        char name[128];
        if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "pty set-up");
        }
        // On a pty master these set the slave's termios: raw, so every byte
        // 0x00..0xFF passes unchanged and nothing is echoed.
        termios tio{};
        if (::tcgetattr(fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::cfsetispeed(&tio, B115200);
            ::cfsetospeed(&tio, B115200);
            ::tcsetattr(fd, TCSANOW, &tio);
        }
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "pipe2");
        }
        master = fd;
        wakeRead = pipeFds[0];
        wakeWrite = pipeFds[1];
        partial.clear();
        slaveClosed = false;
        {
            std::lock_guard lock(mutex);
            stopping = false;
            path = name;
            rxBusy = false;
            rxPacer.restart(Clock::now());
            txPacer.restart(Clock::now());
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
        closeFd(master);
        closeFd(wakeRead);
        closeFd(wakeWrite);
    }
};

Emulator::Emulator(EmulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{
    auto& text = impl_->options.versionText;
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
        impl_->powerUp();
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
        impl_->feedDmxIn(channel, value);
    }
    impl_->wake();
    return true;
}

void Emulator::inject(std::vector<std::uint8_t> bytes)
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->send(bytes);
    }
    impl_->wake();
}

void Emulator::flood(std::chrono::milliseconds length)
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->floodUntil = Clock::now() + length;
    }
    impl_->wake();
}

void Emulator::setLoopback(bool on)
{
    std::lock_guard lock(impl_->mutex);
    impl_->options.loopback = on;
}

void Emulator::setPaced(bool on)
{
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->options.paced == on) {
            return;
        }
        impl_->options.paced = on;
        const auto now = Clock::now();
        impl_->rxPacer.restart(now);
        impl_->txPacer.restart(now);
        impl_->rxBusy = false;
    }
    impl_->wake();
}

void Emulator::setVersion(std::uint8_t versionByte, std::string text)
{
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    std::lock_guard lock(impl_->mutex);
    impl_->options.versionByte = versionByte;
    impl_->options.versionText = std::move(text);
}

void Emulator::setFrameRate(std::uint8_t framesPerSecond)
{
    std::lock_guard lock(impl_->mutex);
    impl_->options.frameRate = framesPerSecond;
}

void Emulator::setStartCode(std::uint8_t startCode)
{
    std::lock_guard lock(impl_->mutex);
    impl_->options.startCode = startCode;
}

std::array<std::uint8_t, 512> Emulator::universe() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->dmxOut;
}

std::array<std::uint8_t, 512> Emulator::dmxInUniverse() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->dmxIn;
}

bool Emulator::txEnabled() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->tx;
}

bool Emulator::rxEnabled() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->rx;
}

bool Emulator::paced() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->options.paced;
}

bool Emulator::loopback() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->options.loopback;
}

std::uint64_t Emulator::commandsReceived() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->stats.commands;
}

std::uint64_t Emulator::channelSets() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->stats.channelSets;
}

EmulatorStats Emulator::stats() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->stats;
}

bool Emulator::waitForCommands(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->stats.commands >= count; });
}

}  // namespace quillon::emu
