// A repeating timer delivered by the host thread's event loop.
#pragma once

#include <functional>

namespace quillon {

class Timer {
public:
    virtual ~Timer() = default;
    virtual void setInterval(int milliseconds) = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool enabled() const = 0;
    void setHandler(std::function<void()> handler) { onTick_ = std::move(handler); }

protected:
    void tick()
    {
        if (onTick_) {
            auto handler = onTick_;
            handler();
        }
    }

private:
    std::function<void()> onTick_;
};

}  // namespace quillon
