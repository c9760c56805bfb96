// Bytes that arrive while the receive handler runs a nested loop: the
// driver on the Qt backend, a real pseudo-terminal as the interface, and a
// message box that runs an event loop of its own as a real one does. Qt's
// serial port takes such bytes in but does not announce them again; they
// must still be decoded right after the box, in order.
#include "backends/qt/QtPlatform.h"
#include "driver/clsOutputDriver.h"
#include "driver/modMain.h"
#include "support/RecordingHelper.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace quillon::qt {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::RecordingHelper;

// Each information box runs an event loop for a while before it is "closed".
class BoxesWithLoops : public QtPlatform {
public:
    explicit BoxesWithLoops(std::filesystem::path folder) : folder_(std::move(folder)) {}
    void showInformation(const std::string&, const std::string&) override
    {
        ++boxes;
        if (whileOpen) {
            whileOpen(boxes);
        }
        QEventLoop loop;
        QTimer::singleShot(300, &loop, &QEventLoop::quit);
        loop.exec();
    }
    std::filesystem::path pluginFolder() override { return folder_; }
    std::function<void(int)> whileOpen;
    int boxes = 0;

private:
    std::filesystem::path folder_;
};

template <class Predicate>
bool runUntil(Predicate done)
{
    QDeadlineTimer deadline(10000);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(QtNestedLoop, ValuesThatArriveDuringALevelOneBoxAreDeliveredRightAfterIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path root = dir.path().toStdString();
    qputenv("QUILLON_PORTS_DIR", QByteArray::fromStdString((root / "ports").string()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((root / "config").string()));

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    termios raw{};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
    std::filesystem::create_directories(root / "ports");
    std::filesystem::create_symlink(::ptsname(master), root / "ports" / "COM1");
    const auto send = [&](const Bytes& bytes) {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };

    BoxesWithLoops backend(root);
    {
        const PlatformScope scope(backend);
        const auto helper = std::make_shared<RecordingHelper>();
        clsOutputDriver driver;
        driver.init("Velomar", "Quillon.so", helper);
        ASSERT_TRUE(driver.Enable());
        ASSERT_TRUE(driver.Hardware()->portOpen());

        backend.whileOpen = [&](int box) {
            if (box == 1) {
                send({0xFE, 0x01, 20});
                send({0xFE, 0x02, 30});
            }
        };
        send({0xFE, 0x00, 10});
        // Without a new receive event the two would wait for the next bytes.
        EXPECT_TRUE(runUntil([&] { return helper->calls.size() >= 3; })) << "values held after the box";
        EXPECT_EQ(helper->calls, (std::vector<std::string>{"1 10", "2 20", "3 30"}));
        driver.Term();
    }
    resetModMain();
    ::close(master);
}

}  // namespace
}  // namespace quillon::qt
