// frmMain: the form's one control, made by the platform.
#include "driver/frmMain.h"

#include "platform/Platform.h"

namespace quillon {

frmMain::frmMain() : comMain_(platform().createSerialControl()) {}

frmMain::~frmMain() = default;

}  // namespace quillon
