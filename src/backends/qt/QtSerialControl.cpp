#include "backends/qt/QtSerialControl.h"

#include "backends/qt/EventDepth.h"

#include "link/Protocol.h"
#include "platform/PlatformError.h"
#include "backends/qt/UserFolders.h"

#include <QSerialPort>

#include <cerrno>

namespace quillon::qt {
QtSerialControl::QtSerialControl() : serial_(std::make_unique<QSerialPort>()), alive_(std::make_shared<bool>(true))
{
    QObject::connect(serial_.get(), &QSerialPort::readyRead, [this] { onReadyRead(); });
    QObject::connect(serial_.get(), &QSerialPort::errorOccurred,
                     [this](QSerialPort::SerialPortError error) { onError(static_cast<int>(error)); });
}

QtSerialControl::~QtSerialControl()
{
    *alive_ = false;
    QObject::disconnect(serial_.get(), nullptr, nullptr, nullptr);
    if (serial_->isOpen()) {
        serial_->flush();
        serial_->close();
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
            // Queued bytes (Disable's last commands) go out before the close.
            serial_->flush();
            serial_->close();
        }
        return;
    }
    if (serial_->isOpen()) {
        return;
    }
    const QString device = devicePath();
    serial_->setPortName(device);
    if (!serial_->open(QIODevice::ReadWrite)) {
        // A missing or busy device leaves the port closed; the link reports it.
        lastError_ = device + QStringLiteral(": ") + serial_->errorString();
        serial_->clearError();
        return;
    }
    const bool configured = serial_->setBaudRate(BaudRate) && serial_->setDataBits(QSerialPort::Data8) &&
                            serial_->setParity(QSerialPort::NoParity) && serial_->setStopBits(QSerialPort::OneStop) &&
                            serial_->setFlowControl(QSerialPort::NoFlowControl);
    if (!configured) {
        lastError_ = device + QStringLiteral(": ") + serial_->errorString();
        serial_->close();
        serial_->clearError();
        return;
    }
    lastError_.clear();
}

bool QtSerialControl::portOpen() const { return serial_->isOpen(); }

// ---------------------------------------------------------------------------
// Output and input

void QtSerialControl::output(std::span<const std::uint8_t> bytes)
{
    if (!serial_->isOpen() || bytes.empty()) {
        return;
    }
    serial_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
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
            lastError_ = serial_->portName() + QStringLiteral(": ") + serial_->errorString();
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
