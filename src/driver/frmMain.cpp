#include "driver/frmMain.h"

#include "driver/modMain.h"
#include "link/HWInterface.h"
#include "platform/Platform.h"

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
    decodeMore();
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
    // Light input is decoded whole, late bytes included; a batch that uses
    // up its budget leaves the rest for after the host's turn.
    for (int round = 0;; ++round) {
        const bool more = hardware->decodeWaiting();
        if (modMain().CurrentHardware != hardware) {
            return;
        }
        const std::vector<std::uint8_t> late = comMain_->input();
        hardware->receive(late);
        if (!more && late.empty()) {
            if (more_) {
                more_->setEnabled(false);
            }
            return;
        }
        if (more_ && (more || round >= MaxRounds)) {
            if (!more_->enabled()) {
                more_->setEnabled(true);
            }
            return;
        }
    }
}

}  // namespace quillon
