// A repeating timer: WM_TIMER on a message-only window of the creating
// thread, so ticks come from that thread's message loop (also from the loop
// of a modal dialog or message box).
#pragma once

#include "platform/Timer.h"
#include "backends/win32/HiddenWindow.h"

namespace quillon::win32 {

class Win32Timer : public Timer {
public:
    Win32Timer();
    ~Win32Timer() override;

    void setInterval(int milliseconds) override;
    void setEnabled(bool enabled) override;
    bool enabled() const override { return enabled_; }

private:
    void arm();

    HiddenWindow window_;
    int interval_ = 0;
    bool enabled_ = false;
};

}  // namespace quillon::win32
