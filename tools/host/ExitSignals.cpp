// Ends quillon-host cleanly on SIGINT, SIGTERM or SIGHUP: the handler writes
// to a pipe, the event loop runs the clean-up.
#include "ExitSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace quillon::host {
namespace {

// Turns an asynchronous signal into ordinary work on the Qt event loop, where the clean-up may
// allocate, lock and call Qt. The handler and onSignalByte are joined by signalPipe, and the byte
// sent is the signal number itself. Pipe and notifier are file-wide because a signal handler
// receives no object pointer, so only one ExitSignals may be active at a time.
constexpr int HandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

int signalPipe[2] = {-1, -1};
std::unique_ptr<QSocketNotifier> notifier;

void onSignal(int signal)
{
    // The handler can interrupt code that is about to read errno, and write may change it.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

ExitSignals::ExitSignals(std::function<void()> cleanUp) : cleanUp_(std::move(cleanUp))
{
    // Non-blocking, so neither a full pipe can stall the handler nor an empty one the event loop.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { onSignalByte(); });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (unsigned i = 0; i < std::size(HandledSignals); ++i) {
        struct sigaction before {};
        if (::sigaction(HandledSignals[i], nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(HandledSignals[i], &action, nullptr);
        handled_ |= 1U << i;
    }
    installed_ = true;
}

ExitSignals::~ExitSignals()
{
    if (!installed_) {
        return;
    }
    for (unsigned i = 0; i < std::size(HandledSignals); ++i) {
        if ((handled_ & (1U << i)) != 0) {
            std::signal(HandledSignals[i], SIG_DFL);
        }
    }
    notifier.reset();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void ExitSignals::onSignalByte()
{
    unsigned char byte = 0;
    if (::read(signalPipe[0], &byte, 1) != 1) {
        return;
    }
    if (cleanUp_) {
        // Emptied before the call: if the clean-up runs a nested event loop and a second signal
        // arrives, that one skips the clean-up and ends the process.
        const std::function<void()> cleanUp = std::move(cleanUp_);
        cleanUp_ = nullptr;
        cleanUp();
    }
    const int signal = byte;
    // With the handler still in place, raise would only write another byte.
    std::signal(signal, SIG_DFL);
    ::raise(signal);
    // A signal that is blocked here still ends the process.
    std::_Exit(128 + signal);
}

}  // namespace quillon::host
