// Ending the host on SIGINT, SIGTERM or SIGHUP without leaving anything
// behind. The signal handler only writes one byte to a pipe; the event loop
// (nested ones included) reads it and runs the clean-up routine, then the
// process ends by the same signal with its default action, so a parent sees
// how it ended. A signal the caller ignores (nohup, a background job) stays
// ignored: it would not have ended the host.
#pragma once

#include <functional>

namespace quillon::host {

class ExitSignals {
public:
    // Installs the handlers. `cleanUp` runs on the host's thread, once.
    explicit ExitSignals(std::function<void()> cleanUp);
    ~ExitSignals();
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

    // False when the pipe could not be made (the signals then keep their
    // default action).
    bool installed() const { return installed_; }

private:
    void onSignalByte();

    std::function<void()> cleanUp_;
    bool installed_ = false;
    unsigned handled_ = 0;  // bit per signal of HandledSignals this installed a handler for
};

}  // namespace quillon::host
