// A repeating timer on QTimer, delivered by the thread's event loop.
#pragma once

#include "platform/Timer.h"

#include <memory>

class QTimer;

namespace quillon::qt {

class QtTimer : public Timer {
public:
    QtTimer();
    ~QtTimer() override;

    void setInterval(int milliseconds) override;
    void setEnabled(bool enabled) override;
    bool enabled() const override;

private:
    std::unique_ptr<QTimer> timer_;
};

}  // namespace quillon::qt
