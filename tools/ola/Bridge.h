// The bridge's side towards the plugin, on the thread that runs Qt's event
// loop (the plugin's calls, its receive events and the OLA link all happen
// there): the newest frame from olad becomes SetChannel calls for the
// channels that changed since the frame before; DMX-In values the plugin
// hands over are gathered and sent to olad at most 44 times a second; once a
// second the status line and a look at the interface's device.
#pragma once

#include "OlaLink.h"

#include "quillon/Quillon.h"

#include <QObject>
#include <QTimer>

#include <array>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <string>

namespace quillon::host {
class HelperObject;
}  // namespace quillon::host

namespace quillon::bridge {

inline constexpr int DmxInFramesPerSecond = 44;

// The channels of `frame` whose value differs from `last` (or that were
// never sent), as 0-based indices; `last` and `known` take the new values.
// Channels past a short frame keep theirs.
template <class Send>
int applyChanges(const Frame& frame, std::array<std::uint8_t, UniverseChannels>& last,
                 std::array<bool, UniverseChannels>& known, Send send)
{
    int sent = 0;
    for (int i = 0; i < frame.length && i < UniverseChannels; ++i) {
        const auto index = static_cast<std::size_t>(i);
        if (known[index] && last[index] == frame.values[index]) {
            continue;
        }
        known[index] = true;
        last[index] = frame.values[index];
        send(i, frame.values[index]);
        ++sent;
    }
    return sent;
}

struct BridgeOptions {
    bool dmxIn = false;       // DMX-In goes to olad
    bool statusLine = false;  // the one-line status (on a terminal)
    std::string portName;     // "COM1", for what the bridge says
    std::string devicePath;   // the device the plugin opens for it; empty: not watched
    // For measuring: a line per frame taken (see --timing); not owned.
    std::FILE* timing = nullptr;
};

class Bridge {
public:
    Bridge(QuillonOutputDriver* driver, host::HelperObject& helper, BridgeOptions options,
           std::function<void(const std::string&)> say);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    void attach(OlaLink& link);
    // Once the plugin is on: DMX-In's timer, the status line and the look at
    // the interface's device.
    void begin();
    // The newest frame the link has read.
    void applyFrame(const Frame& frame);
    // A line from the link, said with the status line cleared first.
    void sayFromLink(const std::string& line);
    void stop();
    // Clears the status line (before another line is printed).
    void clearStatus();

private:
    void noteTiming(const Frame& frame, std::int64_t takenNs, int calls);
    void dmxInArrived(int channel, int value);
    void sendDmxIn();
    void everySecond();
    void watchDevice();

    QuillonOutputDriver* driver_;
    host::HelperObject& helper_;
    BridgeOptions options_;
    std::function<void(const std::string&)> say_;
    OlaLink* link_ = nullptr;
    QTimer dmxInTimer_;
    QTimer secondTimer_;

    std::array<std::uint8_t, UniverseChannels> last_{};
    std::array<bool, UniverseChannels> known_{};
    Frame dmxIn_;
    bool dmxInChanged_ = false;

    std::uint64_t commands_ = 0;
    std::uint64_t dmxInValues_ = 0;
    std::uint64_t framesBefore_ = 0;
    std::uint64_t commandsBefore_ = 0;
    std::uint64_t dmxInBefore_ = 0;
    bool deviceThere_ = true;
    bool statusShown_ = false;
};

}  // namespace quillon::bridge
