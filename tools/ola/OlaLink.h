// The bridge's side towards olad: an OLA client driven from the thread that
// runs Qt's event loop, the plugin's thread. A socket notifier on olad's
// connection steps the client's select server once for each message waiting,
// so every frame olad has sent is read at once; only the newest of them (one
// slot, never a queue) goes on to the bridge, once. DMX-In goes the other way
// when the bridge hands it over.
//
// When olad goes away the link says so once, tries again every second, and
// registers again once it is back.
#pragma once

#include <array>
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
    // `newestFrame` gets the newest frame each time the link has read what
    // olad sent; `say` gets one line for each change of the link's state.
    // Both run from the event loop of the thread that made the link.
    OlaLink(OlaLinkOptions options, std::function<void(const Frame&)> newestFrame,
            std::function<void(const std::string&)> say);
    ~OlaLink();  // stops
    OlaLink(const OlaLink&) = delete;
    OlaLink& operator=(const OlaLink&) = delete;

    // Connects and registers (waiting for olad's answer), then leaves the
    // connection to the event loop: frames that came meanwhile go on once it
    // runs. False with `why` when olad cannot be reached or refuses the
    // universe.
    bool start(std::string& why);
    void stop();

    // Sends DMX-In values to the DMX-In universe, now.
    void sendDmxIn(const Frame& values);

    std::uint64_t framesIn() const { return framesIn_; }
    std::uint64_t dmxInFramesSent() const { return dmxInSent_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint64_t framesIn_ = 0;
    std::uint64_t dmxInSent_ = 0;
};

}  // namespace quillon::bridge
