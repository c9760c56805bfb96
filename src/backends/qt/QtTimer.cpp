// QtTimer: the platform timer on a QTimer that may go from its own tick.
#include "backends/qt/QtTimer.h"

#include "platform/EventDepth.h"

#include <QCoreApplication>
#include <QTimer>

namespace quillon::qt {

QtTimer::QtTimer() : timer_(std::make_unique<QTimer>())
{
    // A coarse timer may come up to 5% early: a follow-up that gives the host
    // as long as a turn took must not come before that.
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] {
        const EventScope scope;
        tick();
    });
}

QtTimer::~QtTimer()
{
    timer_->stop();
    QObject::disconnect(timer_.get(), nullptr, nullptr, nullptr);
    // A timer stopped from its own handler is still inside QTimer's signal:
    // the event loop deletes it afterwards. When the application is ending
    // (or gone) no loop turns again, and no signal is under way either.
    if (QCoreApplication::instance() == nullptr || QCoreApplication::closingDown()) {
        timer_.reset();
        return;
    }
    timer_.release()->deleteLater();
}

void QtTimer::setInterval(int milliseconds) { timer_->setInterval(milliseconds); }

void QtTimer::setEnabled(bool enabled)
{
    if (enabled) {
        timer_->start();
    } else {
        timer_->stop();
    }
}

bool QtTimer::enabled() const { return timer_->isActive(); }

}  // namespace quillon::qt
