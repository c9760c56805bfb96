// The hidden form "Transmitter" that owns the serial control comMain. Its
// receive handler passes every waiting byte to the current link object, and
// drops them when there is none (after Term).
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
    void comMain_OnComm();

    std::unique_ptr<SerialControl> comMain_;
};

}  // namespace quillon
