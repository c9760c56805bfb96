// The way out to the wire: every command goes to the control at once while
// the line keeps up (fewer than BehindBytes written but not yet carried), so
// at any pace the line can carry, the wire holds exactly the calls in call
// order. When the line is behind, commands wait here instead:
//
// - A channel value does not wait behind an older value of the same channel:
//   each channel has at most one waiting value, the newest, at the place
//   where the channel first began to wait.
// - A command that changes the interface's state (Reset, the Tx and Rx
//   switches, anything not known to be harmless) is a fence: values set
//   before it go out before it, values set after it follow it, and an older
//   waiting value is never replaced by one set after the fence.
// - A question (the statistics and version queries, NoOperation) changes
//   nothing on the interface: it is no fence, and one already waiting is not
//   asked twice. So the dialog's polling never holds values back.
// - A Reset clears the interface's universe: the values still waiting before
//   it would be cleared on arrival, so they are dropped instead.
// What waits is one universe (1,536 bytes, 133 ms of line) between two state
// commands at most, plus the few state commands and questions of the moment.
//
// Waiting commands go out as the control reports the line drained, keeping
// AheadBytes written ahead. Before a close everything waiting is handed to the
// control (flush), which gives it to the device before the port closes.
#pragma once

#include "link/Protocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace quillon {

class SerialControl;

class CommandQueue {
public:
    enum class Kind : std::uint8_t {
        Value,     // a channel value: coalesces with the channel's waiting value
        Question,  // changes nothing on the interface: no fence, never twice
        Fence,     // changes the interface's state: keeps its place
        Reset,     // a fence after which the interface holds no value
    };

    CommandQueue() = default;
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // The control the queue writes to; the queue forgets what waits for the
    // one before. With a `holder` (the link), the queue writes to the control
    // and sets or clears its drained handler only while that holder holds it
    // (SerialControl::hold).
    void attach(SerialControl* control, const void* holder = nullptr);

    // One command (1..3 bytes) on its way; `channel` 1..512 for a Value.
    void send(std::span<const std::uint8_t> bytes, Kind kind, int channel = 0);
    // Hands everything waiting to the control, in order, while its port is
    // open (before a close).
    void flush();
    // Drops everything waiting and any drain request (the port closed under
    // the queue, or opened afresh).
    void clear();

    std::size_t pendingCommands() const { return queue_.size(); }
    std::size_t pendingBytes() const { return bytes_; }

    // What a command of `code` is to the queue (Value for SetChannelValue).
    static Kind kindOf(int code);

    // Bytes per second the line carries (8N1: ten bits a byte).
    static constexpr std::size_t LineBytesPerSecond = BaudRate / 10;
    // Written but not yet carried: at this many bytes the line is behind.
    static constexpr std::size_t BehindBytes = LineBytesPerSecond * 5 / 1000;  // 57, 5 ms
    // While commands wait, the queue keeps this much written ahead of the
    // line, and asks to hear back when it has fallen to the low mark, so a
    // late wake-up does not leave the line idle.
    static constexpr std::size_t AheadBytes = LineBytesPerSecond * 20 / 1000;    // 230, 20 ms
    static constexpr std::size_t LowMarkBytes = LineBytesPerSecond * 10 / 1000;  // 115, 10 ms

private:
    struct Waiting {
        std::array<std::uint8_t, 3> bytes{};
        std::uint8_t size = 0;
        Kind kind = Kind::Fence;
        std::int16_t channel = 0;
    };

    // The control, while the queue may use it.
    bool ours() const;
    bool portOpen() const;
    std::size_t onLine() const;
    void write(const Waiting& command);
    void pump();
    void askForDrain();
    void forgetDrain();
    void popFront();
    void push(const Waiting& entry);
    void dropValues();

    SerialControl* control_ = nullptr;
    const void* holder_ = nullptr;
    // Entries are numbered from base_ (the front) upwards. slot_[channel - 1]
    // is one more than the number of the channel's waiting value (0: none),
    // which a newer value may replace only if no fence was queued after it.
    std::deque<Waiting> queue_;
    std::uint64_t base_ = 0;
    std::uint64_t fence_ = 0;
    std::array<std::uint64_t, LastChannel> slot_{};
    // The same for a question, by its code.
    std::array<std::uint64_t, 256> question_{};
    std::size_t bytes_ = 0;
    bool drainAsked_ = false;
};

}  // namespace quillon
