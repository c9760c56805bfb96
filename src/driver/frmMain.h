// The hidden form "Transmitter" that owns the serial control comMain. Its
// receive handler passes every waiting byte to the current link object, and
// drops them when there is none (after Term).
//
// Each receive event decodes a bounded batch (a turn) and then leaves the
// host's thread to the host for at least as long as the turn took: when more
// input waits, a timer comes back for the next turn after that long (at
// least the shortest interval the system offers; a zero interval does not
// run on Windows), and a receive event that comes before then only adds its
// bytes to the waiting input. So input that arrives faster than the plugin
// can handle it (every DMX-In value is a message box) takes at most half the
// host's thread, and a host whose work runs on a window timer keeps its
// ticks: the follow-up is a timer message too, never a posted one.
#pragma once

#include "platform/Timer.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace quillon {

class HWInterface;
class SerialControl;

class frmMain {
public:
    frmMain();
    ~frmMain();
    frmMain(const frmMain&) = delete;
    frmMain& operator=(const frmMain&) = delete;

    SerialControl& comMain() { return *comMain_; }

    static constexpr const char* Caption = "Transmitter";

private:
    void comMain_OnComm();
    void decodeMore();
    bool decodeTurn(HWInterface& hardware, std::chrono::steady_clock::time_point start);
    void followUpIn(std::chrono::steady_clock::duration wait);

    // Batches one turn decodes when each is used up before its budget, and
    // the time after which a turn starts no further batch.
    static constexpr int MaxRounds = 8;
    static constexpr std::chrono::milliseconds TurnTime{20};
    // The longest a follow-up waits, whatever the turn took (a turn that
    // held a message box open for long is no reason to fall further behind).
    static constexpr std::int64_t MaxFollowUpMs = 250;
    // A receive event waits for the host's share only when this much of it
    // is left: light input (a turn of microseconds) is decoded as it comes.
    static constexpr std::chrono::milliseconds MinHostShare{1};

    std::unique_ptr<SerialControl> comMain_;
    std::unique_ptr<Timer> more_;
    // Until when the thread is the host's after the last turn.
    std::chrono::steady_clock::time_point hostUntil_{};
};

}  // namespace quillon
