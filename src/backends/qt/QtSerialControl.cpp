// QtSerialControl: opening, writing, reading and closing a COM port through
// QSerialPort, and what is still on its way to the device.
#include "backends/qt/QtSerialControl.h"

#include "platform/CloseDrain.h"
#include "platform/EventDepth.h"

#include "log/Log.h"
#include "platform/PlatformError.h"
#include "backends/qt/UserFolders.h"

#include <QFileInfo>
#include <QSerialPort>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <termios.h>

namespace quillon::qt {
namespace {
using Clock = std::chrono::steady_clock;

// The device a ports-folder entry stands for: the target of a link (as
// written in it), otherwise the path itself.
QString shownDevice(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink()) {
        return info.symLinkTarget();
    }
    return path;
}

// Why `path` cannot be a serial port, judged before opening it; empty when
// it may be one.
QString refusal(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    if (S_ISCHR(st.st_mode)) {
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        return QStringLiteral("not a serial device (a directory)");
    }
    if (S_ISREG(st.st_mode)) {
        return QStringLiteral("not a serial device (a regular file)");
    }
    return QStringLiteral("not a serial device");
}

}  // namespace

QtSerialControl::QtSerialControl()
    : serial_(std::make_unique<QSerialPort>()),
      alive_(std::make_shared<bool>(true)),
      drainTimer_(std::make_unique<QTimer>())
{
    drainTimer_->setSingleShot(true);
    drainTimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(drainTimer_.get(), &QTimer::timeout, [this] { checkDrained(); });
    QObject::connect(serial_.get(), &QSerialPort::bytesWritten, [this](qint64) {
        if (drainWanted_ && !drainTimer_->isActive()) {
            armDrainCheck();
        }
    });
    QObject::connect(serial_.get(), &QSerialPort::readyRead, [this] { onReadyRead(); });
    QObject::connect(serial_.get(), &QSerialPort::errorOccurred,
                     [this](QSerialPort::SerialPortError error) { onError(static_cast<int>(error)); });
}

QtSerialControl::~QtSerialControl()
{
    *alive_ = false;
    drainTimer_->stop();
    QObject::disconnect(drainTimer_.get(), nullptr, nullptr, nullptr);
    QObject::disconnect(serial_.get(), nullptr, nullptr, nullptr);
    if (serial_->isOpen()) {
        closeNow();
    }
    if (inReceive_) {
        serial_.release()->deleteLater();
    }
}

// ---------------------------------------------------------------------------
// Port number, open and close

QString QtSerialControl::devicePath() const { return devicePathForPort(port_); }

void QtSerialControl::setCommPort(int port)
{
    if (port < 1 || port > 255) {
        throw PlatformError(PlatformError::Kind::Device, "Invalid port number " + std::to_string(port));
    }
    if (serial_->isOpen()) {
        throw PlatformError(PlatformError::Kind::Device, "Port already open");
    }
    port_ = port;
}

void QtSerialControl::setPortOpen(bool open)
{
    if (!open) {
        if (serial_->isOpen()) {
            closeNow();
        }
        return;
    }
    if (serial_->isOpen()) {
        return;
    }
    const QString device = devicePath();
    if (const QString why = refusal(device); !why.isEmpty()) {
        fail(shownDevice(device), why);
        return;
    }
    serial_->setPortName(device);
    if (!serial_->open(QIODevice::ReadWrite)) {
        // A missing or busy device leaves the port closed; the link reports it.
        // A character device that is no terminal fails the terminal set-up.
        const bool noTerminal = serial_->errorString() == QString::fromLocal8Bit(std::strerror(ENOTTY));
        fail(shownDevice(device), noTerminal ? QStringLiteral("not a serial device") : serial_->errorString());
        serial_->clearError();
        return;
    }
    if (::isatty(static_cast<int>(serial_->handle())) != 1) {
        serial_->close();
        serial_->clearError();
        fail(shownDevice(device), QStringLiteral("not a serial device"));
        return;
    }
    const LineSettings& line = lineSettings();
    const bool configured = serial_->setBaudRate(line.baudRate) &&
                            serial_->setDataBits(static_cast<QSerialPort::DataBits>(line.dataBits)) &&
                            serial_->setParity(QSerialPort::NoParity) &&
                            serial_->setStopBits(line.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop) &&
                            serial_->setFlowControl(QSerialPort::NoFlowControl);
    if (!configured) {
        fail(shownDevice(device), serial_->errorString());
        serial_->close();
        serial_->clearError();
        return;
    }
    lastError_.clear();
    failure_ = {};
    openedDevice_ = shownDevice(device);
    // A fresh port: nothing of a session before is still on its way.
    line_ = LineClock(line);
    drainWanted_ = false;
}

// A read that meets the end of the line (the device is gone) leaves Qt an
// error text from some earlier call; the line's own state says more.
QString QtSerialControl::lossReason() const
{
    pollfd probe{static_cast<int>(serial_->handle()), 0, 0};
    if (::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLERR)) != 0) {
        return QStringLiteral("device hung up");
    }
    return serial_->errorString();
}

void QtSerialControl::fail(const QString& device, const QString& reason)
{
    lastError_ = device + QStringLiteral(": ") + reason;
    failure_ = {device.toStdString(), reason.toStdString()};
}

bool QtSerialControl::portOpen() const { return serial_->isOpen(); }

// What the control and the device's driver still hold to send.
std::size_t QtSerialControl::heldBySystem() const
{
    if (!serial_->isOpen()) {
        return 0;
    }
    std::size_t held = static_cast<std::size_t>(std::max<qint64>(serial_->bytesToWrite(), 0));
    int driver = 0;
    if (::ioctl(static_cast<int>(serial_->handle()), TIOCOUTQ, &driver) == 0 && driver > 0) {
        held += static_cast<std::size_t>(driver);
    }
    return held;
}

void QtSerialControl::closeNow()
{
    // QSerialPort::close() throws away what it still holds and puts the
    // port's settings back as they were before the open, at once: bytes the
    // device's driver or the adapter still hold would then go out at the old
    // speed. So the bytes go to the device first, and the close waits until
    // the line has carried them (CloseDrain).
    serial_->flush();
    const CloseDrain::Steps steps{
        .now = [] { return Clock::now(); },
        .held = [this] { return heldBySystem(); },
        .wait =
            [this](std::chrono::milliseconds step) {
                if (serial_->isOpen() && serial_->bytesToWrite() > 0) {
                    serial_->waitForBytesWritten(static_cast<int>(step.count()));
                } else {
                    std::this_thread::sleep_for(step);
                }
            },
    };
    const CloseDrain::Result result = CloseDrain::run(line_, steps, CloseWaitCap);
    if (!result.drained) {
        WriteLog(2, "[QtSerialControl] close: " + std::to_string(result.left) + " bytes not taken by the device in " +
                        std::to_string(result.waited.count()) + " ms, dropped");
    }
    drainWanted_ = false;
    drainTimer_->stop();
    line_.restart();
    if (serial_->isOpen()) {
        serial_->close();
    }
}

// ---------------------------------------------------------------------------
// Output and input

void QtSerialControl::output(std::span<const std::uint8_t> bytes)
{
    if (!serial_->isOpen() || bytes.empty()) {
        return;
    }
    serial_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    line_.written(Clock::now(), bytes.size());
    // Hand the bytes to the device now rather than on the next loop turn, so
    // a close right after (Disable) cannot drop them.
    if (serial_->isOpen()) {
        serial_->flush();
    }
}

std::vector<std::uint8_t> QtSerialControl::input()
{
    if (!serial_->isOpen()) {
        return {};
    }
    const QByteArray data = serial_->readAll();
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

std::size_t QtSerialControl::bytesToWrite() const
{
    if (!serial_->isOpen()) {
        return 0;
    }
    return std::max(heldBySystem(), line_.queued(Clock::now()));
}

void QtSerialControl::requestDrained(std::size_t bytes)
{
    drainMark_ = bytes;
    drainWanted_ = true;
    armDrainCheck();
}

void QtSerialControl::armDrainCheck()
{
    // The time the line needs to carry what is above the mark; at least one
    // turn of the event loop, so the handler never runs inside the request.
    const std::int64_t waitMs = line_.drainWait(bytesToWrite(), drainMark_).count();
    drainTimer_->start(static_cast<int>(std::clamp<std::int64_t>(waitMs, 0, 1000)));
}

void QtSerialControl::checkDrained()
{
    if (!drainWanted_) {
        return;
    }
    if (!serial_->isOpen()) {
        drainWanted_ = false;
        return;
    }
    if (bytesToWrite() > drainMark_) {
        armDrainCheck();
        return;
    }
    drainWanted_ = false;
    const EventScope scope;
    drained();
}

void QtSerialControl::onReadyRead()
{
    const std::shared_ptr<bool> alive = alive_;
    const EventScope scope;
    inReceive_ = true;
    dataReceived();
    if (*alive) {
        inReceive_ = false;
    }
}

void QtSerialControl::onError(int error)
{
    // A device whose buffer is full refuses a write for now (EAGAIN), which
    // Qt 6 reports as a ResourceError: no failure either, the bytes wait.
    const int cause = errno;
    switch (static_cast<QSerialPort::SerialPortError>(error)) {
    case QSerialPort::ReadError:
    case QSerialPort::ResourceError:
        if (cause == EAGAIN || cause == EWOULDBLOCK) {
            serial_->clearError();
            break;
        }
        if (serial_->isOpen()) {
            fail(openedDevice_, lossReason());
            serial_->close();
        }
        serial_->clearError();
        break;
    case QSerialPort::WriteError:
        // Also raised for a write the device cannot take yet (EAGAIN while
        // the line is behind): no failure, the bytes stay queued in the port
        // and go out as the line takes them. A device that is really gone
        // shows as a read or resource error.
        serial_->clearError();
        break;
    default: break;
    }
}

}  // namespace quillon::qt
