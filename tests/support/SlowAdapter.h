// A USB-serial adapter on a pseudo-terminal, linked as COM<n> in a ports
// folder: it takes what waits only every 16 ms, as an adapter's chip does on
// its timer, and notes with each take when it came and the port's speed at
// that moment (the master's settings are the port's). Bytes taken after a
// close put the port's earlier settings back would go out at the wrong speed.
//
// The reader is a thread of its own, at a real-time priority where the system
// allows it, so a busy machine does not make it late.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <termios.h>

namespace quillon::test {

class SlowAdapter {
public:
    using Bytes = std::vector<std::uint8_t>;
    static constexpr std::chrono::milliseconds Period{16};

    struct Take {
        Bytes bytes;
        speed_t speed = 0;
        std::chrono::steady_clock::time_point at;
    };

    // The port starts raw at `speed`, as the system left it.
    SlowAdapter(const std::filesystem::path& portsDir, int n, speed_t speed = B9600);
    ~SlowAdapter();
    SlowAdapter(const SlowAdapter&) = delete;
    SlowAdapter& operator=(const SlowAdapter&) = delete;

    bool ready() const { return master_ >= 0; }
    std::vector<Take> takes() const;
    // Every byte taken so far, in order.
    Bytes taken() const;

private:
    void run();

    int master_ = -1;
    std::filesystem::path link_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Take> takes_;
    std::thread reader_;
};

// Bytes as "48 00 ff"; the last `limit` of them.
std::string hexTail(const SlowAdapter::Bytes& bytes, std::size_t limit = 64);

// Whether what an adapter took ends with `tail`.
bool endsWith(const SlowAdapter::Bytes& bytes, const SlowAdapter::Bytes& tail);

// What a stream of commands leaves the interface holding: each channel's
// last value (index 1 to 512), -1 for one never set.
std::vector<int> channelsAfter(const SlowAdapter::Bytes& stream);

}  // namespace quillon::test
