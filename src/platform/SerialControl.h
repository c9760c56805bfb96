// The communications control: one serial port the link opens, writes to and
// reads from. Everything happens on the host's thread; the receive handler is
// called from that thread's event loop when one byte or more is waiting.
//
// Writes never wait for the line. The control tells how many written bytes
// the line has not carried yet (bytesToWrite) and, when asked, calls the
// drained handler from the host's event loop once that number has fallen far
// enough, so the link can hold values back while the line is behind instead
// of queueing them without bound. Closing the port first hands every byte
// already written to the device and waits until the line has carried them
// (CloseDrain), so a close never drops the last commands (Disable's
// switch-off) nor changes the port's settings under them; it waits at most
// CloseWaitCap and logs it when the cap is reached.
//
// The line settings (baud rate, framing) come from the link, which knows the
// device; the control sets the port up with them when it opens it and paces
// its count of bytes still on the line by them (LineClock).
#pragma once

#include "platform/LineSettings.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillon {

class SerialControl {
public:
    // How long a close may wait for written bytes beyond their line time (a
    // busy machine's scheduling), and at most in all. A machine busy with
    // other work can hold the system's serial writes up for longer than a
    // quarter of a second; a second of margin costs a Disable on a line that
    // has stopped taking bytes no more than that.
    static constexpr std::chrono::milliseconds CloseWaitMargin{1000};
    static constexpr std::chrono::milliseconds CloseWaitCap{2000};

    using ReceiveHandler = std::function<void()>;
    using DrainedHandler = std::function<void()>;
    using WriteFailedHandler = std::function<void(const std::string& reason)>;

    virtual ~SerialControl() = default;

    // Port number, 1-based. Setting it may throw PlatformError (the link
    // swallows that).
    virtual void setCommPort(int port) = 0;
    virtual int commPort() const = 0;

    // The settings the port is opened with; they take effect at the next open.
    void setLineSettings(const LineSettings& line) { line_ = line; }
    const LineSettings& lineSettings() const { return line_; }

    // Opening may throw PlatformError or simply leave the port closed.
    virtual void setPortOpen(bool open) = 0;
    virtual bool portOpen() const = 0;

    // Writes all bytes in one write. Dropped when the port is closed.
    virtual void output(std::span<const std::uint8_t> bytes) = 0;

    // Every byte waiting, in arrival order; empty when none.
    virtual std::vector<std::uint8_t> input() = 0;

    // Bytes written that the line has not carried yet: held by the control,
    // by the device's driver, or still on their way at the line's pace. A
    // control that cannot tell says 0 (the link then never holds back).
    virtual std::size_t bytesToWrite() const { return 0; }

    // Asks for one call of the drained handler once bytesToWrite() is `bytes`
    // or fewer. The call comes from the host's event loop, never from inside
    // a call into the control. A new request replaces the previous one; a
    // close forgets it.
    virtual void requestDrained(std::size_t bytes) { static_cast<void>(bytes); }

    // Why the last open failed or why the port closed itself: the device the
    // port number stood for and the system's reason ("/dev/ttyUSB0",
    // "Permission denied"). Empty when the backend cannot tell.
    struct Failure {
        std::string device;
        std::string reason;
    };
    virtual Failure lastFailure() const { return {}; }

    // One link holds the control at a time. A link that takes it makes the
    // one before let go first (that one's `letGo` runs: what it kept waiting
    // is written and its port closes), and a link touches the port and the
    // handlers only while it holds them, so an older link never closes,
    // or takes the handlers of, a port a newer one uses.
    void hold(const void* holder, std::function<void()> letGo)
    {
        if (holder_ != nullptr && holder_ != holder && letGo_) {
            const std::function<void()> before = letGo_;
            before();
        }
        holder_ = holder;
        letGo_ = std::move(letGo);
    }
    bool heldBy(const void* holder) const { return holder != nullptr && holder_ == holder; }
    // Ends `holder`'s hold, if it still has it.
    void release(const void* holder)
    {
        if (heldBy(holder)) {
            holder_ = nullptr;
            letGo_ = nullptr;
        }
    }

    // Called when bytes have arrived (receive threshold of one byte); the
    // link that holds the control installs it. With none installed the
    // bytes are read and dropped, so no later listener gets them.
    void setReceiveHandler(ReceiveHandler handler) { onReceive_ = std::move(handler); }
    // Called when a requested drain has happened. An empty handler ignores it.
    void setDrainedHandler(DrainedHandler handler) { onDrained_ = std::move(handler); }
    // Called from the event loop when a write that was already accepted
    // failed later (the device went away); the control has closed the port.
    void setWriteFailedHandler(WriteFailedHandler handler) { onWriteFailed_ = std::move(handler); }

protected:
    void writeFailed(const std::string& reason)
    {
        if (onWriteFailed_) {
            WriteFailedHandler handler = onWriteFailed_;
            handler(reason);
        }
    }
    void drained()
    {
        if (onDrained_) {
            DrainedHandler handler = onDrained_;
            handler();
        }
    }

    void dataReceived()
    {
        if (!onReceive_) {
            static_cast<void>(input());
            return;
        }
        // Keep the handler alive even if it replaces itself.
        ReceiveHandler handler = onReceive_;
        handler();
    }

private:
    LineSettings line_;
    const void* holder_ = nullptr;
    std::function<void()> letGo_;
    ReceiveHandler onReceive_;
    DrainedHandler onDrained_;
    WriteFailedHandler onWriteFailed_;
};

}  // namespace quillon
