#include "driver/frmMain.h"

#include "driver/modMain.h"
#include "link/HWInterface.h"
#include "platform/Platform.h"

namespace quillon {

frmMain::frmMain() : comMain_(platform().createSerialControl())
{
    comMain_->setReceiveHandler([this] { comMain_OnComm(); });
}

frmMain::~frmMain()
{
    if (comMain_) {
        comMain_->setReceiveHandler(nullptr);
    }
}

void frmMain::comMain_OnComm()
{
    // Holding a reference keeps the link alive even if the host calls Term
    // from a nested event loop while this batch is being decoded.
    const std::shared_ptr<HWInterface> hardware = modMain().CurrentHardware;
    std::vector<std::uint8_t> bytes = comMain_->input();
    if (bytes.empty() || !hardware) {
        return;
    }
    hardware->ProcessReceivedData(bytes);
    // Bytes that came while a listener held a nested loop (a message box)
    // may raise no new receive event: take them now, after this batch and
    // in order, for as long as the same link is current.
    while (modMain().CurrentHardware == hardware) {
        bytes = comMain_->input();
        if (bytes.empty()) {
            break;
        }
        hardware->ProcessReceivedData(bytes);
    }
}

}  // namespace quillon
