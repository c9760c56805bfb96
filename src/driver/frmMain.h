// The hidden form "Transmitter" that owns the serial control comMain. The
// first init loads it and it stays while the plugin is loaded, like any
// loaded form; it is never shown. The link of the newest init holds comMain
// (SerialControl::hold) and is the one that reads and decodes what arrives
// on it (HWInterface): the form only keeps the control.
#pragma once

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
    std::unique_ptr<SerialControl> comMain_;
};

}  // namespace quillon
