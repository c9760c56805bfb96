// The hidden form "Transmitter" that owns the serial control comMain. Its
// receive handler passes every waiting byte to the current link object, and
// drops them when there is none (after Term).
//
// Each receive event decodes a bounded batch and gives the host's loop a
// turn: when more input waits, a timer comes back for the next batch at the
// shortest interval the system offers (a zero interval does not run on
// Windows), so input that arrives faster than the plugin can handle it
// (every DMX-In value is a message box) never keeps the host from its calls.
#pragma once

#include "platform/Timer.h"

#include <memory>

namespace quillon {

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

    // Batches one event decodes when each is used up before its budget.
    static constexpr int MaxRounds = 8;

    std::unique_ptr<SerialControl> comMain_;
    std::unique_ptr<Timer> more_;
};

}  // namespace quillon
