// PortWatch: the once-a-second look at a port that is lost or not open.
#include "link/PortWatch.h"

#include "platform/Platform.h"
#include "platform/SerialControl.h"
#include "platform/Timer.h"

#include <exception>

namespace quillon {
namespace {

bool isOpen(const SerialControl* control)
{
    try {
        return control != nullptr && control->portOpen();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

PortWatch::~PortWatch() = default;

void PortWatch::start(bool open)
{
    wasOpen_ = open;
    watching_ = true;
    if (!timer_) {
        try {
            timer_ = platform().createTimer();
        } catch (const std::exception&) {
            // No timer to be had: the port is then opened by Enable only.
            watching_ = false;
            return;
        }
        timer_->setInterval(IntervalMs);
        timer_->setHandler([this] { look(); });
    }
    if (!timer_->enabled()) {
        timer_->setEnabled(true);
    }
}

void PortWatch::stop()
{
    watching_ = false;
    if (timer_) {
        timer_->setEnabled(false);
    }
}

// A try that fails says nothing; the log has had the reason once already.
void PortWatch::look()
{
    if (!watching_ || control_ == nullptr) {
        return;
    }
    if (isOpen(control_)) {
        wasOpen_ = true;
        return;
    }
    if (wasOpen_) {
        wasOpen_ = false;
        if (events_.lost) {
            events_.lost();
        }
        if (!watching_) {
            return;
        }
    }
    try {
        control_->setPortOpen(true);
    } catch (const std::exception&) {
    }
    if (!isOpen(control_)) {
        return;
    }
    wasOpen_ = true;
    if (events_.reopened) {
        events_.reopened();
    }
}

}  // namespace quillon
