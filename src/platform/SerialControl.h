// The communications control: one serial port the link opens, writes to and
// reads from. Everything happens on the host's thread; the receive handler is
// called from that thread's event loop when one byte or more is waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quillon {

class SerialControl {
public:
    using ReceiveHandler = std::function<void()>;

    virtual ~SerialControl() = default;

    // Port number, 1-based. Setting it may throw PlatformError (the link
    // swallows that).
    virtual void setCommPort(int port) = 0;
    virtual int commPort() const = 0;

    // Opening may throw PlatformError or simply leave the port closed.
    virtual void setPortOpen(bool open) = 0;
    virtual bool portOpen() const = 0;

    // Writes all bytes in one write. Dropped when the port is closed.
    virtual void output(std::span<const std::uint8_t> bytes) = 0;

    // Every byte waiting, in arrival order; empty when none.
    virtual std::vector<std::uint8_t> input() = 0;

    // Called when bytes have arrived (receive threshold of one byte).
    void setReceiveHandler(ReceiveHandler handler) { onReceive_ = std::move(handler); }

protected:
    void dataReceived()
    {
        if (onReceive_) {
            // Keep the handler alive even if it replaces itself.
            ReceiveHandler handler = onReceive_;
            handler();
        }
    }

private:
    ReceiveHandler onReceive_;
};

}  // namespace quillon
