/*
 * Carries DMX values both ways between the plugin and the OLA link. Going out, applyFrame()
 * compares a frame with last_ and known_ and calls SetChannel for each difference. Coming in, the
 * helper's callback gathers values in dmxIn_, and a timer sends them on as one frame if something
 * arrived. A second timer turns running totals into rates and looks at the device file. attach()
 * supplies the link and begin() starts the timers; before attach() and after stop() no frame
 * passes in either direction.
 */
#include "Bridge.h"

#include "HelperObject.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <sys/stat.h>

namespace quillon::bridge {
namespace {

// 115200 baud, 8N1: 11,520 bytes a second, three bytes a channel command.
constexpr int LineCommandsPerSecond = 3840;
constexpr int SecondMs = 1000;

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Bridge::Bridge(QuillonOutputDriver* driver, host::HelperObject& helper, BridgeOptions options,
               std::function<void(const std::string&)> say)
    : driver_(driver),
      helper_(helper),
      options_(std::move(options)),
      say_(std::move(say))
{
    helper_.setPrintsValues(false);
    helper_.setOnDmxIn([this](int channel, int value) { dmxInArrived(channel, value); });
}

void Bridge::begin()
{
    // Rounded up: (1000 + 44 - 1) / 44 gives 23 ms, about 43 frames a second; 22 ms would give 45.
    if (options_.dmxIn) {
        // A whole number of milliseconds no shorter than 1/44 s.
        dmxInTimer_.setInterval((SecondMs + DmxInFramesPerSecond - 1) / DmxInFramesPerSecond);
        QObject::connect(&dmxInTimer_, &QTimer::timeout, [this] { sendDmxIn(); });
        dmxInTimer_.start();
    }
    secondTimer_.setInterval(SecondMs);
    QObject::connect(&secondTimer_, &QTimer::timeout, [this] { everySecond(); });
    secondTimer_.start();
    // Looks at once: deviceThere_ starts as true, so a device missing from the start is reported
    // now, not a second later.
    watchDevice();
}

void Bridge::attach(OlaLink& link) { link_ = &link; }

void Bridge::sayFromLink(const std::string& line)
{
    clearStatus();
    say_(line);
}

void Bridge::stop()
{
    dmxInTimer_.stop();
    secondTimer_.stop();
    // The callback holds this bridge's address, so it must go before the bridge does.
    helper_.setOnDmxIn(nullptr);
    clearStatus();
    link_ = nullptr;
}

void Bridge::applyFrame(const Frame& frame)
{
    if (link_ == nullptr || driver_ == nullptr) {
        return;
    }
    const std::int64_t takenNs = options_.timing != nullptr ? steadyNs() : 0;
    // With 10, 20, 30 sent before, a frame of 10, 25, 30 makes one call: channel 2, value 25. The
    // first frame sends each channel it holds, zeros too, because known_ starts out false.
    const int calls = applyChanges(frame, last_, known_, [this](int index, std::uint8_t byte) {
        std::int32_t channel = index + 1;
        std::int32_t value = byte;
        QuillonBool result = QUILLON_FALSE;
        QuillonText error{nullptr, 0, nullptr};
        driver_->vtbl->SetChannel(driver_, &channel, &value, &result, &error);
        quillon_text_release(&error);
    });
    commands_ += static_cast<std::uint64_t>(calls);
    if (options_.timing != nullptr) {
        noteTiming(frame, takenNs, calls);
    }
}

// Channel 1's value; when olad handed the frame over (the link read it),
// when the bridge took it and when its SetChannel calls had returned (steady
// clock, nanoseconds: CLOCK_MONOTONIC, comparable with other processes' on
// this machine); how many calls there were. On a free line each call writes its command to the
// port before it returns.
void Bridge::noteTiming(const Frame& frame, std::int64_t takenNs, int calls)
{
    // -1 marks an empty frame, which has no channel 1.
    std::fprintf(options_.timing, "%d %lld %lld %lld %d\n", frame.length > 0 ? frame.values[0] : -1,
                 static_cast<long long>(frame.arrivedNs), static_cast<long long>(takenNs),
                 static_cast<long long>(steadyNs()), calls);
    std::fflush(options_.timing);
}

void Bridge::dmxInArrived(int channel, int value)
{
    // Counted before the checks, so the status line shows the rate even when DMX-In goes nowhere.
    ++dmxInValues_;
    if (!options_.dmxIn || channel < 1 || channel > UniverseChannels) {
        return;
    }
    dmxIn_.values[static_cast<std::size_t>(channel - 1)] = static_cast<std::uint8_t>(value);
    // Channel 5 goes to values[4] and makes the frame at least 5 long. The length never shrinks,
    // and lower channels not heard from go out as 0.
    dmxIn_.length = std::max(dmxIn_.length, channel);
    dmxInChanged_ = true;
}

void Bridge::sendDmxIn()
{
    // Without a link the changed mark stays set, so the gathered values are not lost.
    if (!dmxInChanged_ || link_ == nullptr) {
        return;
    }
    dmxInChanged_ = false;
    link_->sendDmxIn(dmxIn_);
}

void Bridge::clearStatus()
{
    if (statusShown_) {
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
        statusShown_ = false;
    }
}

void Bridge::everySecond()
{
    watchDevice();
    if (link_ == nullptr) {
        return;
    }
    const std::uint64_t frames = link_->framesIn();
    const std::uint64_t framesPerSecond = frames - framesBefore_;
    const std::uint64_t commandsPerSecond = commands_ - commandsBefore_;
    const std::uint64_t dmxInPerSecond = dmxInValues_ - dmxInBefore_;
    framesBefore_ = frames;
    commandsBefore_ = commands_;
    dmxInBefore_ = dmxInValues_;
    if (!options_.statusLine) {
        return;
    }
    // 1920 commands in a second are 50 % of the line; the cap holds the figure at 100 when calls
    // outnumber what the line can carry.
    const auto lineUse = std::min<std::uint64_t>(100, commandsPerSecond * 100 / LineCommandsPerSecond);
    std::printf("\r\033[K%llu frames/s in, %llu commands/s out, line %llu%%, %llu DMX-In values/s%s",
                static_cast<unsigned long long>(framesPerSecond), static_cast<unsigned long long>(commandsPerSecond),
                static_cast<unsigned long long>(lineUse), static_cast<unsigned long long>(dmxInPerSecond),
                deviceThere_ ? "" : " (interface unplugged)");
    std::fflush(stdout);
    statusShown_ = true;
}

// The plugin's own watch reopens the port; the bridge only tells the user.
void Bridge::watchDevice()
{
    if (options_.devicePath.empty()) {
        return;
    }
    struct stat info {};
    const bool there = ::stat(options_.devicePath.c_str(), &info) == 0;
    if (there == deviceThere_) {
        return;
    }
    deviceThere_ = there;
    clearStatus();
    say_(there ? "the interface on " + options_.portName + " is back (" + options_.devicePath +
                     "); the plugin sends the universe again"
               : "the interface on " + options_.portName + " is gone (" + options_.devicePath +
                     "); the bridge keeps running and the output comes back when it is plugged in again");
}

}  // namespace quillon::bridge
