// Watches the port from init until shutdown (or a port change that leaves it
// closed): once a second, a port that could not be opened, or that closed
// itself (the cable pulled), is opened again as soon as it can be. The link
// hears of a loss (lost) and of a port open again (reopened).
#pragma once

#include "platform/Timer.h"

#include <functional>
#include <memory>

namespace quillon {

class SerialControl;

class PortWatch {
public:
    struct Events {
        std::function<void()> lost;      // the port closed itself
        std::function<void()> reopened;  // the watch opened the port again
    };

    explicit PortWatch(Events events) : events_(std::move(events)) {}
    ~PortWatch();
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    void attach(SerialControl* control) { control_ = control; }

    // Starts or goes on watching; `open` says whether the port is open now.
    void start(bool open);
    void stop();
    bool watching() const { return watching_; }

    // One look, as the timer takes it.
    void look();

    static constexpr int IntervalMs = 1000;

private:
    SerialControl* control_ = nullptr;
    Events events_;
    std::unique_ptr<Timer> timer_;
    bool watching_ = false;
    bool wasOpen_ = false;  // open at the last look
};

}  // namespace quillon
