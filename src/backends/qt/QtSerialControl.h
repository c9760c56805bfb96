// The communications control on QSerialPort: COM<N> resolved through the
// ports folder, set up with the link's line settings (no parity, no flow
// control), readyRead as the receive event.
//
// A device that disappears while open (unplugged, far end of a
// pseudo-terminal closed) shows as ReadError or ResourceError; Qt repeats the
// ReadError in a busy loop, so the port is closed at once and later writes
// are dropped like any write to a closed port. A WriteError alone is no sign
// of that: Qt raises it for a line that is merely behind.
//
// Bytes still to go (bytesToWrite): what QSerialPort holds, what the
// device's driver reports queued (TIOCOUTQ), and what the line itself cannot
// have carried yet at the line's rate since it was written (LineClock), whichever
// is most. The last one counts because a driver may take far more than it
// admits to: a pseudo-terminal takes some 20 KB (nearly two seconds of line)
// and reports none of it. Closing hands what QSerialPort still holds to the
// device first (QSerialPort::close() would discard it) and waits until the
// line has carried everything (CloseDrain) before QSerialPort puts the
// port's earlier settings back.
//
// Only a terminal device is opened: a COM entry that leads to a regular
// file, a folder, a missing device or a character device that is no
// terminal (/dev/null) is refused with the reason, so the plugin's bytes
// never land in whatever the entry happens to name.
#pragma once

#include "platform/LineClock.h"
#include "platform/SerialControl.h"

#include <QString>

#include <chrono>

#include <memory>

class QSerialPort;
class QTimer;

namespace quillon::qt {

class QtSerialControl : public SerialControl {
public:
    QtSerialControl();
    ~QtSerialControl() override;

    void setCommPort(int port) override;
    int commPort() const override { return port_; }

    void setPortOpen(bool open) override;
    bool portOpen() const override;

    void output(std::span<const std::uint8_t> bytes) override;
    std::vector<std::uint8_t> input() override;

    std::size_t bytesToWrite() const override;
    void requestDrained(std::size_t bytes) override;

    // Why the last open failed, or why the port closed itself ("" if neither).
    const QString& lastError() const { return lastError_; }
    Failure lastFailure() const override { return failure_; }
    // The device the port number stands for right now.
    QString devicePath() const;

private:
    void onReadyRead();
    void onError(int error);
    void checkDrained();
    void armDrainCheck();
    void closeNow();
    std::size_t heldBySystem() const;
    // Records why the port is not open; `device` as the user knows it (the
    // target of a COM link).
    void fail(const QString& device, const QString& reason);
    QString lossReason() const;

    std::unique_ptr<QSerialPort> serial_;
    int port_ = DefaultPort;
    QString lastError_;
    Failure failure_;
    QString openedDevice_;  // the device of the port while open
    // Set while the receive event is handled: a control destroyed from inside
    // it (through a nested event loop) hands the Qt object to the event loop
    // instead of deleting it under its own signal.
    bool inReceive_ = false;
    std::shared_ptr<bool> alive_;

    // What the line has been handed and when it will have carried it.
    LineClock line_;
    std::unique_ptr<QTimer> drainTimer_;
    std::size_t drainMark_ = 0;
    bool drainWanted_ = false;

    static constexpr int DefaultPort = 1;
};

}  // namespace quillon::qt
