// The serial control when the line is behind: the device's buffer fills and
// refuses writes for a while. That must never close the port (it would drop
// every later value of the show); the bytes wait and go out in order.
#include "backends/qt/QtSerialControl.h"
#include "link/Protocol.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace quillon::qt {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SaturatedLine, FullDeviceBufferKeepsThePortOpenAndTheBytesInOrder)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    qputenv("QUILLON_PORTS_DIR", (home.path() + "/ports").toUtf8());

    // The interface's side, which reads nothing until the sender is done.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    termios raw{};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
    std::filesystem::create_directories((home.path() + "/ports").toStdString());
    std::filesystem::create_symlink(::ptsname(master), (home.path() + "/ports/COM3").toStdString());

    QtSerialControl control;

    control.setLineSettings(InterfaceLine);
    control.setCommPort(3);
    control.setPortOpen(true);
    ASSERT_TRUE(control.portOpen());

    // Far more than any pseudo-terminal buffers: channel commands, 3 bytes each.
    Bytes sent;
    for (int i = 0; sent.size() < 256 * 1024; ++i) {
        const int channel = i % 512 + 1;
        const Bytes command = {static_cast<std::uint8_t>(channel > 256 ? 0x49 : 0x48),
                               static_cast<std::uint8_t>((channel - 1) & 0xFF), static_cast<std::uint8_t>(i * 7)};
        control.output(command);
        sent.insert(sent.end(), command.begin(), command.end());
        if (i % 64 == 0) {
            QCoreApplication::processEvents();
        }
        ASSERT_TRUE(control.portOpen()) << "closed after " << sent.size()
                                        << " bytes: " << control.lastError().toStdString();
    }

    // The far end now reads; the event loop hands over the rest.
    Bytes got;
    QDeadlineTimer deadline(30000);
    while (got.size() < sent.size() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd fd{master, POLLIN, 0};
        while (::poll(&fd, 1, 0) > 0) {
            std::uint8_t buffer[65536];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
    }
    EXPECT_TRUE(control.portOpen());
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes reordered or changed";
    control.setPortOpen(false);
    ::close(master);
}

}  // namespace
}  // namespace quillon::qt
