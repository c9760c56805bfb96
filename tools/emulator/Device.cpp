// The emulated interface's side of the conversation: each command's effect
// on the universes and switches, and the answers it queues.
#include "Device.h"

#include "link/Protocol.h"

#include <algorithm>
#include <cstdio>

namespace quillon::emu {
namespace {

// The code the last channel, 512, needs is the second set command, 0x49; 0x48 covers the lower
// half.
constexpr std::uint8_t SetChannelValueHigh = static_cast<std::uint8_t>(codeForChannel(SetChannelValue, LastChannel));
static_assert(Device::UniverseSize == LastChannel);

std::string hexByte(std::uint8_t b)
{
    // Two hex digits and the terminating zero; a byte never needs more.
    char text[3];
    std::snprintf(text, sizeof text, "%02x", b);
    return text;
}

// The first byte alone settles the length, so decode() knows when to stop collecting. An unknown
// code counts as one byte and cannot swallow the command behind it.
std::size_t commandLength(std::uint8_t code) { return code == SetChannelValue || code == SetChannelValueHigh ? 3 : 1; }

}  // namespace

Device::Device(EmulatorOptions o, PacedLine& line) : options(std::move(o)), line_(line) {}

void Device::send(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.empty()) {
        return;
    }
    // The queue takes a message whole or refuses it whole, so a full queue never leaves the host
    // half an answer.
    if (!line_.queue(bytes)) {
        stats.bytesDropped += bytes.size();
    }
}

void Device::feedDmxIn(int channel, std::uint8_t value)
{
    // Noted before the comparison below, so an unchanged value counts as seen too: a first 0 on
    // channel 5 sends nothing, yet the last-channel query then answers 5.
    inSeen_ = true;
    highestIn_ = std::max(highestIn_, channel);
    auto& held = dmxIn[static_cast<std::size_t>(channel - 1)];
    if (held == value) {
        return;
    }
    held = value;
    if (rx) {
        send({static_cast<std::uint8_t>(codeForChannel(msg::DMXValueLow, channel)), addressByte(channel), value});
    }
}

// Leaves options, stats, a running flood and `partial` alone; Emulator's open() clears `partial`
// before the thread starts.
void Device::powerUp()
{
    dmxOut.fill(0);
    dmxIn.fill(0);
    tx = rx = inSeen_ = false;
    highestIn_ = 0;
    line_.clearAnswers();
}

// Bytes gather in `partial`, which outlives the call: a read ending in 48 04 executes nothing, and
// c8 at the start of the next one completes "set 5 200".
void Device::decode(const std::uint8_t* data, std::size_t size, std::vector<std::string>& traces)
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

std::string Device::execute(const std::uint8_t* cmd, std::size_t length)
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
        // Code, version byte, the text and its terminating 0x00.
        const std::string& text = options.versionText;
        // Three more than the text: code, version byte and the final zero, which the fill
        // supplies. The 16 characters of "Quillon Emulator" make 19 bytes.
        std::vector<std::uint8_t> answer(text.size() + 3, 0);
        answer[0] = msg::Version;
        answer[1] = options.versionByte;
        std::copy(text.begin(), text.end(), answer.begin() + 2);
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
        // Depends on whether a value was ever seen, not on `rx`, so the queries also answer while
        // DMX-In is off.
        if (!inSeen_) {
            send({msg::MonitorNotStarted});
        } else {
            send({static_cast<std::uint8_t>(codeForChannel(msg::LastChannelLow, highestIn_)), addressByte(highestIn_)});
        }
        return line + " query lastchannel";
    case QueryFrameRate:
        send(inSeen_ ? std::vector<std::uint8_t>{msg::FrameRate, options.frameRate}
                     : std::vector<std::uint8_t>{msg::MonitorNotStarted});
        return line + " query framerate";
    case QueryStartCode:
        send(inSeen_ ? std::vector<std::uint8_t>{msg::StartCode, options.startCode}
                     : std::vector<std::uint8_t>{msg::MonitorNotStarted});
        return line + " query startcode";
    case SetChannelValue:
    case SetChannelValueHigh: {
        // 49 00 gives 256 + 0 + 1 = 257. The address byte spans 0..255, so the channel stays
        // within 1..512 and the index below within the array.
        const int channel = (code == SetChannelValueHigh ? ChannelsPerHalf : 0) + cmd[1] + FirstChannel;
        const std::uint8_t value = cmd[2];
        ++stats.channelSets;
        auto& held = dmxOut[static_cast<std::size_t>(channel - 1)];
        // Compared before the store, since the result decides both the loop-back and the trace's
        // "unchanged".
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

// Runs on each turn of the emulator's loop that reaches the writes, just before the write
// allowance is worked out.
void Device::topUpFlood(Clock::time_point now, std::optional<Clock::time_point>& deadline)
{
    if (now >= floodUntil) {
        return;
    }
    while (rx && line_.waiting() < PacedLine::Batch) {
        ++floodCount_;
        const int channel = static_cast<int>(floodCount_ % UniverseSize) + FirstChannel;
        // Each full round raises a channel's value by one: count 1 gives channel 2 value 2, count
        // 513 gives channel 2 value 3. Stored directly rather than through feedDmxIn(), which
        // would skip a value equal to the one held.
        const auto value = static_cast<std::uint8_t>((floodCount_ / UniverseSize + channel) & 0xFF);
        dmxIn[static_cast<std::size_t>(channel - 1)] = value;
        inSeen_ = true;
        highestIn_ = std::max(highestIn_, channel);
        send({static_cast<std::uint8_t>(codeForChannel(msg::DMXValueLow, channel)), addressByte(channel), value});
    }
    // Look again when the flood ends, or soon while DMX-In is off.
    const auto next = rx ? floodUntil : std::min(floodUntil, now + std::chrono::milliseconds(10));
    // Only ever moves the deadline earlier, so a paced read that is due sooner keeps its time.
    deadline = deadline ? std::min(*deadline, next) : next;
}

}  // namespace quillon::emu
