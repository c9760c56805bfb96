// The way in from the wire: what the link does when the control it holds
// raises its receive event. It reads every waiting byte into the decoder's
// waiting input and decodes it in bounded turns.
//
// A turn decodes batches of BatchBytes (each for no longer than BatchTime;
// every DMX-In value may show a message box) and then leaves the host's
// thread to the host for at least as long as the turn took: when more input
// waits, a timer comes back for the next turn after that long (at least the
// shortest interval the system offers, since a zero interval does not run on
// Windows; at most MaxFollowUpMs), and a receive event that comes before
// then only adds its bytes to the waiting input, its own time added to the
// host's share. So input that arrives
// faster than the plugin can handle it takes at most half the host's thread,
// and a host whose work runs on a window timer keeps its ticks: the
// follow-up is a timer message too, never a posted one. Light input (a turn
// of microseconds) is decoded as it comes, late bytes included.
//
// The pump reads the control only while its holder (the link) holds it
// (SerialControl::hold): a link that let go, or that a newer link made let
// go, never reads what the newer one's port receives.
#pragma once

#include "platform/Timer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quillon {

class Decoder;
class SerialControl;

class ReceivePump {
public:
    // Keeps the link alive through one of the pump's events: a listener may
    // let go of it from a nested loop (the host's Term) while it decodes.
    using KeepAlive = std::function<std::shared_ptr<const void>()>;

    // The decoder must outlive the pump.
    ReceivePump(Decoder& decoder, KeepAlive keepAlive);
    ~ReceivePump();
    ReceivePump(const ReceivePump&) = delete;
    ReceivePump& operator=(const ReceivePump&) = delete;

    // The control the pump reads while `holder` holds it; none stops it. The
    // follow-up timer comes from the platform with the first control (with
    // no timer to be had, each receive event decodes everything waiting).
    void attach(SerialControl* control, const void* holder);

    // The control's receive event.
    void received();

    // What one batch decodes before the turn looks at the time: about 11 ms
    // of line (so a loop that comes back every 10 ms keeps up), and never
    // more than 20 ms of work.
    static constexpr std::size_t BatchBytes = 128;
    static constexpr std::chrono::milliseconds BatchTime{20};
    // Batches one turn decodes when each is used up before its budget, and
    // the time after which a turn starts no further batch.
    static constexpr int MaxRounds = 8;
    static constexpr std::chrono::milliseconds TurnTime{20};
    // The longest a follow-up waits, whatever the turn took (a turn that
    // held a message box open for long is no reason to fall further behind).
    static constexpr std::int64_t MaxFollowUpMs = 250;
    // A receive event waits for the host's share only when this much of it
    // is left: light input is decoded as it comes.
    static constexpr std::chrono::milliseconds MinHostShare{1};

private:
    bool ours() const;
    std::vector<std::uint8_t> input();
    void decodeMore();
    bool decodeTurn(std::chrono::steady_clock::time_point start);
    void followUpIn(std::chrono::steady_clock::duration wait);
    void stopFollowUp();

    Decoder& decoder_;
    KeepAlive keepAlive_;
    SerialControl* control_ = nullptr;
    const void* holder_ = nullptr;
    std::unique_ptr<Timer> more_;
    // Until when the thread is the host's after the last turn.
    std::chrono::steady_clock::time_point hostUntil_{};
};

}  // namespace quillon
