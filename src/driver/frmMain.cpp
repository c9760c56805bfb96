#include "driver/frmMain.h"

#include "driver/modMain.h"
#include "link/HWInterface.h"
#include "platform/Platform.h"

#include <algorithm>
#include <exception>

namespace quillon {

frmMain::frmMain() : comMain_(platform().createSerialControl())
{
    comMain_->setReceiveHandler([this] { comMain_OnComm(); });
    try {
        more_ = platform().createTimer();
        more_->setInterval(1);
        more_->setHandler([this] { decodeMore(); });
    } catch (const std::exception&) {
        // Without a timer each receive event decodes everything waiting.
    }
}

frmMain::~frmMain()
{
    if (more_) {
        more_->setEnabled(false);
    }
    if (comMain_) {
        comMain_->setReceiveHandler(nullptr);
    }
}

void frmMain::comMain_OnComm()
{
    // Holding a reference keeps the link alive even if the host calls Term
    // from a nested event loop while this batch is being decoded.
    const std::shared_ptr<HWInterface> hardware = modMain().CurrentHardware;
    const std::vector<std::uint8_t> bytes = comMain_->input();
    if (bytes.empty() || !hardware) {
        return;
    }
    hardware->receive(bytes);
    if (more_) {
        // The host's share after the last turn is not over: the bytes wait
        // for the follow-up.
        if (more_->enabled()) {
            return;
        }
        const std::chrono::steady_clock::time_point now = platform().now();
        if (hostUntil_ - now >= MinHostShare) {
            followUpIn(hostUntil_ - now);
            return;
        }
    }
    decodeMore();
}

void frmMain::followUpIn(std::chrono::steady_clock::duration wait)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    // Armed afresh, so the wait counts from now on every backend.
    more_->setEnabled(false);
    more_->setInterval(static_cast<int>(std::clamp<std::int64_t>(ms, 1, MaxFollowUpMs)));
    more_->setEnabled(true);
}

void frmMain::decodeMore()
{
    const std::shared_ptr<HWInterface> hardware = modMain().CurrentHardware;
    if (!hardware) {
        if (more_) {
            more_->setEnabled(false);
        }
        return;
    }
    // Bytes that came while a listener held a nested loop (a message box)
    // may raise no new receive event: they join the waiting input here.
    if (hardware->decodingInput()) {
        // A nested loop inside a listener: the decode under way takes the
        // new bytes in turn, and comes back for more itself if it must (a
        // timer left running here would spin for as long as the
        // listener's box stays open).
        hardware->receive(comMain_->input());
        if (more_) {
            more_->setEnabled(false);
        }
        return;
    }
    const std::chrono::steady_clock::time_point start = platform().now();
    const bool more = decodeTurn(*hardware, start);
    if (modMain().CurrentHardware != hardware) {
        return;
    }
    // The host gets at least as long as the turn took before the next one.
    const std::chrono::steady_clock::time_point end = platform().now();
    hostUntil_ = end + (end - start);
    if (!more_) {
        return;
    }
    if (more) {
        followUpIn(end - start);
    } else {
        more_->setEnabled(false);
    }
}

// Light input is decoded whole, late bytes included; a turn that uses up a
// batch's budget leaves the rest for after the host's share. True when input
// is left for a follow-up.
bool frmMain::decodeTurn(HWInterface& hardware, std::chrono::steady_clock::time_point start)
{
    for (int round = 0;; ++round) {
        const bool more = hardware.decodeWaiting();
        if (modMain().CurrentHardware.get() != &hardware) {
            return false;
        }
        const std::vector<std::uint8_t> late = comMain_->input();
        hardware.receive(late);
        if (!more && late.empty()) {
            return false;
        }
        if (more_ && (more || round >= MaxRounds || platform().now() - start >= TurnTime)) {
            return true;
        }
    }
}

}  // namespace quillon
