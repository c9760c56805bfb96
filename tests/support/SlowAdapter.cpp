// The slow adapter's reader thread: a take every 16 ms, each noted with the port's speed.
#include "support/SlowAdapter.h"

#include <algorithm>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace quillon::test {

// Plays a serial port on a pseudo-terminal: the constructor sets up the master, links the other
// end as a COM name and starts a thread. Once a period the thread reads all that waits and stores
// it as one take with the port's speed. The mutex guards the list of takes, which takes() and
// taken() hand out as copies. The free functions at the end print, compare and interpret such
// bytes.
SlowAdapter::SlowAdapter(const std::filesystem::path& portsDir, int n, speed_t speed)
{
    // Without O_NONBLOCK the read loop in run() would block once the port is drained.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        return;
    }
    termios line{};
    ::tcgetattr(master_, &line);
    ::cfmakeraw(&line);
    ::cfsetispeed(&line, speed);
    ::cfsetospeed(&line, speed);
    ::tcsetattr(master_, TCSANOW, &line);
    std::filesystem::create_directories(portsDir);
    link_ = portsDir / ("COM" + std::to_string(n));
    // Creating a symlink fails if the name exists, so a leftover link goes first.
    std::filesystem::remove(link_);
    std::filesystem::create_symlink(::ptsname(master_), link_);
    reader_ = std::thread([this] { run(); });
}

SlowAdapter::~SlowAdapter()
{
    // Set before the join; run() looks at it once a period, so the join may take about 16 ms.
    stop_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
    if (!link_.empty()) {
        // The overload with an error code does not throw on a failed removal, as a destructor must
        // not.
        std::error_code ignored;
        std::filesystem::remove(link_, ignored);
    }
    if (master_ >= 0) {
        ::close(master_);
    }
}

std::vector<SlowAdapter::Take> SlowAdapter::takes() const
{
    const std::lock_guard lock(mutex_);
    return takes_;
}

SlowAdapter::Bytes SlowAdapter::taken() const
{
    Bytes all;
    for (const Take& take : takes()) {
        all.insert(all.end(), take.bytes.begin(), take.bytes.end());
    }
    return all;
}

void SlowAdapter::run()
{
    sched_param realtime{};
    realtime.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // Refused without the right to it: the reader then runs as any thread.
    ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realtime);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
        // Advancing from the last due time, not from now, keeps reading time from adding up as
        // drift.
        next += Period;
        std::this_thread::sleep_until(next);
        Take take;
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            take.bytes.insert(take.bytes.end(), buffer, buffer + got);
        }
        if (take.bytes.empty()) {
            continue;
        }
        termios line{};
        ::tcgetattr(master_, &line);
        // Read after the bytes, so one speed stands for the whole take.
        take.speed = ::cfgetospeed(&line);
        take.at = std::chrono::steady_clock::now();
        const std::lock_guard lock(mutex_);
        takes_.push_back(std::move(take));
    }
}

std::string hexTail(const SlowAdapter::Bytes& bytes, std::size_t limit)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    const std::size_t from = bytes.size() > limit ? bytes.size() - limit : 0;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        text += text.empty() ? "" : " ";
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

bool endsWith(const SlowAdapter::Bytes& bytes, const SlowAdapter::Bytes& tail)
{
    // The size test comes first, or the start of the comparison would lie before the first byte.
    return bytes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), bytes.end() - tail.size());
}

std::vector<int> channelsAfter(const SlowAdapter::Bytes& stream)
{
    // One extra entry lets the channel number be the index; entry 0 stays -1.
    std::vector<int> values(513, -1);
    for (std::size_t i = 0; i < stream.size();) {
        const std::uint8_t code = stream[i];
        // Address bytes count from 0: 48 04 c8 sets channel 5 to 200, and 49 ff reaches channel
        // 512. A command cut off at the end sets nothing, and other bytes are skipped one at a
        // time.
        if ((code == 0x48 || code == 0x49) && i + 2 < stream.size()) {
            values[static_cast<std::size_t>((code == 0x49 ? 257 : 1) + stream[i + 1])] = stream[i + 2];
            i += 3;
        } else {
            ++i;
        }
    }
    return values;
}

}  // namespace quillon::test
