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
    std::vector<std::uint8_t> bytes = comMain_->input();
    // Holding a reference keeps the link alive even if the host calls Term
    // from a nested event loop while this batch is being decoded.
    std::shared_ptr<HWInterface> hardware = modMain().CurrentHardware;
    if (bytes.empty() || !hardware) {
        return;
    }
    hardware->ProcessReceivedData(bytes);
}

}  // namespace quillon
