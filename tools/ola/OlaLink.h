// The bridge's side towards olad: an OLA client on a thread of its own, with
// its own select server. It registers for one universe and keeps only the
// newest frame that olad hands over (a slot, never a queue); the thread that
// drives the plugin takes it when it is told one waits. DMX-In goes the
// other way through a slot of its own: the newest values, sent once the
// thread gets to them.
//
// When olad goes away the link says so once, tries again every second, and
// registers again once it is back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quillon::bridge {

inline constexpr std::uint16_t DefaultOlaPort = 9010;
inline constexpr int UniverseChannels = 512;

struct Frame {
    std::array<std::uint8_t, UniverseChannels> values{};
    int length = 0;
    std::int64_t arrivedNs = 0;  // steady clock, when olad handed it over; 0 unless stamped
};

struct OlaLinkOptions {
    std::uint16_t port = DefaultOlaPort;  // olad's RPC port on this machine
    unsigned universe = 1;                // frames from this one
    int dmxInUniverse = -1;               // DMX-In to this one; -1 for none
    bool stampFrames = false;             // each frame keeps the time olad handed it over
};

class OlaLink {
public:
    // `frameWaits` runs on the link's thread whenever the frame slot goes
    // from empty to full; `say` gets one line for each change of the link's
    // state, on the link's thread.
    OlaLink(OlaLinkOptions options, std::function<void()> frameWaits, std::function<void(const std::string&)> say);
    ~OlaLink();  // stops
    OlaLink(const OlaLink&) = delete;
    OlaLink& operator=(const OlaLink&) = delete;

    // Connects and registers, then runs the thread. False with `why` when
    // olad cannot be reached or refuses the universe.
    bool start(std::string& why);
    void stop();

    // The newest frame, if one came since the last take.
    bool takeFrame(Frame& out);
    // The newest DMX-In values, to be sent to the DMX-In universe.
    void offerDmxIn(const Frame& values);

    std::uint64_t framesIn() const { return framesIn_.load(std::memory_order_relaxed); }
    std::uint64_t dmxInFramesSent() const { return dmxInSent_.load(std::memory_order_relaxed); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<std::uint64_t> framesIn_{0};
    std::atomic<std::uint64_t> dmxInSent_{0};
};

}  // namespace quillon::bridge
