// The Qt backend against real parts: a pseudo-terminal for the serial port,
// INI files in a temporary settings folder, the offscreen platform.
#include "platform/PlatformError.h"
#include "backends/qt/QtPlatform.h"
#include "backends/qt/QtSerialControl.h"
#include "link/Protocol.h"
#include "backends/qt/QtSettingsStore.h"
#include "backends/qt/QtTimer.h"
#include "backends/qt/UserFolders.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace quillon::qt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs the event loop until `done` holds; false after 10 s.
template <class Predicate>
bool runUntil(Predicate done)
{
    // The predicate is tested before the deadline, so a condition that came true during the last
    // slice still counts. Each pass hands at most 10 ms to the event loop, which is what lets Qt
    // objects notice bytes and timers while the test waits.
    QDeadlineTimer deadline(10000);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The interface's side of a pseudo-terminal, linked as COM<n>.
class FarEnd {
public:
    // The slave can be opened only after grantpt and unlockpt, so both come before the link is
    // made. The link named COM<n> is what a control set to port n finds.
    FarEnd(const QString& portsDir, int n)
    {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        ::grantpt(master);
        ::unlockpt(master);
        slave = ::ptsname(master);
        // Raw mode turns off echo, line buffering and character translation. Without it the line
        // discipline would act on protocol bytes: 0x04, which the tests send, is the usual
        // end-of-file character of a terminal in line mode.
        termios raw{};
        ::tcgetattr(master, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(master, TCSANOW, &raw);
        std::filesystem::create_directories(portsDir.toStdString());
        link = portsDir.toStdString() + "/COM" + std::to_string(n);
        // create_symlink fails if the name exists, and a test may build a second FarEnd on the
        // same number. The removal takes away the link itself, even when its target is gone.
        std::filesystem::remove(link);
        std::filesystem::create_symlink(slave, link);
    }
    ~FarEnd() { close(); }

    // Closing the master hangs up the slave, which is how a test makes the device disappear. The
    // -1 makes a second call do nothing, so the destructor may follow an explicit close.
    void close()
    {
        if (master >= 0) {
            ::close(master);
            master = -1;
        }
    }
    // A short write counts as a failure. The assertion leaves only this helper, so the calling
    // test goes on after it.
    void write(const Bytes& bytes) { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Reads until `count` bytes came or 10 s passed.
    Bytes read(std::size_t count)
    {
        Bytes got;
        QDeadlineTimer deadline(10000);
        // The short poll keeps the deadline in view while nothing arrives. The result may hold
        // more than `count` bytes if they came together, so a caller's comparison also catches
        // surplus output.
        while (got.size() < count && !deadline.hasExpired()) {
            pollfd fd{master, POLLIN, 0};
            if (::poll(&fd, 1, 50) > 0) {
                std::uint8_t buffer[256];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                // A read can fail once the other side has closed the slave. That is not treated as
                // the end: the loop tries on until enough bytes came or time is up.
                if (n > 0) {
                    got.insert(got.end(), buffer, buffer + n);
                }
            }
        }
        return got;
    }

    // Descriptor of the master side, or -1 once closed.
    int master = -1;
    std::string slave;
    std::string link;
};

class QtBackendTest : public ::testing::Test {
protected:
    // The configuration folder is moved into `home` before each test, so settings and port links
    // never touch the user's own. QUILLON_PORTS_DIR is cleared because it would take precedence
    // over the ports folder below `home`.
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
        qunsetenv("QUILLON_PORTS_DIR");
    }
    // The place where port links are looked up while QUILLON_PORTS_DIR is unset.
    QString portsDir() const { return home.path() + "/quillon/ports"; }

    // Each test gets a fixture of its own and so starts with an empty folder, which is deleted
    // with the fixture.
    QTemporaryDir home;
};

// ---------------------------------------------------------------------------
// Serial control

TEST_F(QtBackendTest, PortOnAPseudoTerminalSendsAndReceives)
{
    FarEnd far(portsDir(), 3);
    QtSerialControl control;
    control.setLineSettings(InterfaceLine);
    int receiveEvents = 0;
    // The handler only counts. The bytes are fetched in the wait below, which shows that they stay
    // available after the handler has returned.
    control.setReceiveHandler([&] { ++receiveEvents; });
    control.setCommPort(3);
    control.setPortOpen(true);
    ASSERT_TRUE(control.portOpen()) << control.lastError().toStdString();

    // The line settings the interface expects.
    termios line{};
    // On Linux the master reports the settings of the shared terminal, so this reads back what the
    // control set on the slave.
    ASSERT_EQ(::tcgetattr(far.master, &line), 0);
    EXPECT_EQ(::cfgetospeed(&line), B115200);
    EXPECT_EQ(line.c_cflag & CSIZE, tcflag_t(CS8));
    // No parity, one stop bit and no hardware flow control: each of these flags has to be clear.
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));

    control.output(Bytes{0x48, 0x04, 0xC8});
    // This read does not run the Qt event loop, so the bytes have to reach the device without
    // waiting for it.
    EXPECT_EQ(far.read(3), (Bytes{0x48, 0x04, 0xC8}));

    far.write({0xFE, 0x04, 0x80});
    Bytes received;
    // The three bytes may arrive in one piece or in several, so they are collected across events
    // until all are there.
    ASSERT_TRUE(runUntil([&] {
        if (receiveEvents > 0) {
            const Bytes more = control.input();
            received.insert(received.end(), more.begin(), more.end());
        }
        return received.size() >= 3;
    }));
    EXPECT_EQ(received, (Bytes{0xFE, 0x04, 0x80}));

    // Bytes written right before a close still go out (Disable's last commands).
    control.output(Bytes{0x46});
    control.output(Bytes{0x66});
    control.setPortOpen(false);
    EXPECT_FALSE(control.portOpen());
    EXPECT_EQ(far.read(2), (Bytes{0x46, 0x66}));
}

// Opening fails without an exception: the caller learns of it from portOpen and lastError. `first`
// holds COM2 during the whole loop, which is what makes that device busy.
TEST_F(QtBackendTest, DevicesThatCannotBeOpenedLeaveThePortClosed)
{
    FarEnd far(portsDir(), 2);
    QtSerialControl first;
    first.setLineSettings(InterfaceLine);
    first.setCommPort(2);
    first.setPortOpen(true);
    ASSERT_TRUE(first.portOpen());

    struct Case {
        const char* name;
        std::function<void()> prepare;
        int port;
    };
    // Port 200 has no link and falls back to /dev/ttyUSB199, a device not expected on the test
    // machine. The COM5 link exists but leads nowhere.
    const Case cases[] = {
        {"busy device", [] {}, 2},
        {"dangling link",
         [&] { std::filesystem::create_symlink("/dev/pts/no-such", portsDir().toStdString() + "/COM5"); }, 5},
        {"no link and no ttyUSB device", [] {}, 200},
    };
    for (const Case& c : cases) {
        c.prepare();
        // A new control for each case, so that an error text left by an earlier case cannot
        // satisfy the check.
        QtSerialControl control;
        control.setLineSettings(InterfaceLine);
        control.setCommPort(c.port);
        EXPECT_NO_THROW(control.setPortOpen(true)) << c.name;
        EXPECT_FALSE(control.portOpen()) << c.name;
        EXPECT_FALSE(control.lastError().isEmpty()) << c.name;
        control.output(Bytes{0x26});  // dropped, no crash
    }
}

TEST_F(QtBackendTest, PortNumbersResolveThroughThePortsFolder)
{
    // Port numbers count from 1 and ttyUSB devices from 0, so without a link port n becomes
    // ttyUSB(n-1).
    EXPECT_EQ(devicePathForPort(1), "/dev/ttyUSB0");
    EXPECT_EQ(devicePathForPort(9), "/dev/ttyUSB8");
    FarEnd far(portsDir(), 4);
    // With a link in place the result is the path of the link, not of the device behind it.
    EXPECT_EQ(devicePathForPort(4), portsDir() + "/COM4");

    QTemporaryDir own;
    // The folder named here is empty. COM4 still exists in the user's folder, so the fallback to
    // ttyUSB3 shows that the two folders are not searched one after the other.
    qputenv("QUILLON_PORTS_DIR", own.path().toUtf8());
    EXPECT_EQ(devicePathForPort(4), "/dev/ttyUSB3") << "a ports folder of its own replaces the user's";
    qunsetenv("QUILLON_PORTS_DIR");

    qputenv("XDG_CONFIG_HOME", "relative/path");
    EXPECT_EQ(configHome(), QDir::homePath() + "/.config") << "relative XDG paths are ignored";
}

TEST_F(QtBackendTest, PortNumberRulesOfTheControl)
{
    QtSerialControl control;
    control.setLineSettings(InterfaceLine);
    EXPECT_EQ(control.commPort(), 1);
    // Just outside the range 1 to 255 on either side. A refused number leaves the previous one in
    // force.
    EXPECT_THROW(control.setCommPort(0), PlatformError);
    EXPECT_THROW(control.setCommPort(256), PlatformError);
    EXPECT_EQ(control.commPort(), 1);

    FarEnd far(portsDir(), 6);
    control.setCommPort(6);
    control.setPortOpen(true);
    ASSERT_TRUE(control.portOpen());
    EXPECT_THROW(control.setCommPort(7), PlatformError) << "renumbering an open port";
    EXPECT_EQ(control.commPort(), 6);
}

TEST_F(QtBackendTest, DeviceThatDisappearsClosesThePort)
{
    // Held by pointer so that the device can be replaced while the same control lives on.
    auto far = std::make_unique<FarEnd>(portsDir(), 8);
    QtSerialControl control;
    control.setLineSettings(InterfaceLine);
    control.setReceiveHandler([&] { control.input(); });
    control.setCommPort(8);
    control.setPortOpen(true);
    ASSERT_TRUE(control.portOpen());

    far->close();
    control.output(Bytes{0x48, 0x00, 0x01});  // a write that may or may not notice
    // The hang-up is noticed in the event loop, so the port is still allowed to report open right
    // after the far end has closed.
    ASSERT_TRUE(runUntil([&] { return !control.portOpen(); })) << "the port must close itself";
    EXPECT_FALSE(control.lastError().isEmpty());
    // On a closed port output is dropped and input comes back empty, both without an exception.
    control.output(Bytes{0x26});
    EXPECT_TRUE(control.input().empty());

    // A new device on the same number opens again.
    far = std::make_unique<FarEnd>(portsDir(), 8);
    // The number is not set again, as the control keeps it through the loss. The link may lead to
    // a different slave now, so its target has to be looked up at opening.
    control.setPortOpen(true);
    EXPECT_TRUE(control.portOpen());
    control.output(Bytes{0x26});
    EXPECT_EQ(far->read(1), Bytes{0x26});
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(QtBackendTest, SettingsRoundTripPerApplicationAndSection)
{
    QtSettingsStore store;
    // A missing value is nullopt, not an empty string, so callers can tell "never saved" from
    // "saved as empty".
    EXPECT_EQ(store.getSetting("Velomar", "Plugins\\Quillon.so", "ComPort"), std::nullopt) << "no file yet";
    store.saveSetting("Velomar", "Plugins\\Quillon.so", "ComPort", "3");
    store.saveSetting("Velomar", "Plugins\\Quillon.so", "DMXOutActive", "False");
    store.saveSetting("Velomar", "Plugins\\Other.so", "ComPort", "7");
    store.saveSetting("Another Host", "Plugins\\Quillon.so", "ComPort", "9");
    // Comma, semicolon and equals sign can have a meaning in INI files, so this value comes back
    // whole only if it is escaped or quoted on the way.
    store.saveSetting("Velomar", "Plugins\\Quillon.so", "Note", "a, b; c = d");

    EXPECT_EQ(store.getSetting("Velomar", "Plugins\\Quillon.so", "ComPort"), "3");
    EXPECT_EQ(store.getSetting("Velomar", "Plugins\\Quillon.so", "DMXOutActive"), "False");
    EXPECT_EQ(store.getSetting("Velomar", "Plugins\\Other.so", "ComPort"), "7");
    EXPECT_EQ(store.getSetting("Another Host", "Plugins\\Quillon.so", "ComPort"), "9");
    EXPECT_EQ(store.getSetting("Velomar", "Plugins\\Quillon.so", "Note"), "a, b; c = d");
    // Here the file and the section exist and only the key is missing; the answer is the same as
    // with no file.
    EXPECT_EQ(store.getSetting("Velomar", "Plugins\\Quillon.so", "DMXInActive"), std::nullopt);

    const QString file = home.path() + "/quillon/settings/Velomar.ini";
    ASSERT_TRUE(QFile::exists(file));
    QFile ini(file);
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(ini.readAll());
    EXPECT_TRUE(text.contains("ComPort=3")) << text.toStdString();
}

TEST_F(QtBackendTest, ApplicationNamesStayInsideTheSettingsFolder)
{
    // Each name becomes a single file name by percent-encoding. Separators, spaces and non-ASCII
    // bytes are encoded, and a dot only at the start: "../../evil" turns into "%2E.%2F..%2Fevil",
    // which is one name and no path. The accented letter is two UTF-8 bytes and gives two escapes.
    struct Case {
        std::string application;
        QString fileName;
    };
    const Case cases[] = {
        {"Velomar", "Velomar.ini"},
        {"Velomar 2.1", "Velomar%202.1.ini"},
        {"../../evil", "%2E.%2F..%2Fevil.ini"},
        {"..", "%2E..ini"},
        {".hidden", "%2Ehidden.ini"},
        {"a/b\\c", "a%2Fb%5Cc.ini"},
        {"V\xC3\xA9lomar", "V%C3%A9lomar.ini"},
    };
    QtSettingsStore store;
    const QString folder = home.path() + "/quillon/settings";
    for (const Case& c : cases) {
        EXPECT_EQ(QtSettingsStore::fileFor(c.application), folder + "/" + c.fileName) << c.application;
        store.saveSetting(c.application, "S", "K", "v");
        EXPECT_TRUE(QFileInfo::exists(folder + "/" + c.fileName)) << c.application;
        EXPECT_EQ(store.getSetting(c.application, "S", "K"), "v") << c.application;
    }
    // Nothing was written anywhere but the settings folder.
    EXPECT_EQ(QDir(home.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"quillon"});
    EXPECT_EQ(QDir(home.path() + "/quillon").entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{"settings"});

    // An empty application name has no file of its own, so reading and writing both refuse it.
    EXPECT_THROW(store.getSetting("", "S", "K"), PlatformError);
    EXPECT_THROW(store.saveSetting("", "S", "K", "v"), PlatformError);
}

TEST_F(QtBackendTest, DamagedSettingsFileIsAnErrorAndIsLeftAlone)
{
    const QString folder = home.path() + "/quillon/settings";
    QDir().mkpath(folder);
    const std::string damaged = "garbage\x01\x02 no equals\n[abc\nx";
    {
        // The inner block closes the stream, so the whole text is on disk before the store looks
        // at it. Binary mode keeps the bytes exact for the comparison further down.
        std::ofstream out((folder + "/Velomar.ini").toStdString(), std::ios::binary);
        out << damaged;
    }
    QtSettingsStore store;
    try {
        store.getSetting("Velomar", "Plugins\\Quillon.so", "ComPort");
        FAIL() << "a damaged file must not read as empty";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.kind(), PlatformError::Kind::Settings);
        EXPECT_NE(std::string(e.what()).find("Velomar.ini"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
    }
    // Saving has to fail as well, because writing a fresh file with one value would destroy what
    // the user could still repair.
    EXPECT_THROW(store.saveSetting("Velomar", "Plugins\\Quillon.so", "ComPort", "1"), PlatformError);
    std::ifstream in((folder + "/Velomar.ini").toStdString(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged) << "the user's file is untouched";
    // The first failure must not be remembered as an empty file.
    EXPECT_THROW(store.getSetting("Velomar", "Plugins\\Quillon.so", "ComPort"), PlatformError) << "asked again";

    // Once the user repairs it, it reads again.
    {
        // The section is written in its stored form, where %5C stands for the backslash. The same
        // store object reads it, so it has to take up a change made on disk.
        std::ofstream out((folder + "/Velomar.ini").toStdString(), std::ios::binary | std::ios::trunc);
        out << "[Plugins%5CQuillon.so]\nComPort=4\n";
    }
    EXPECT_EQ(store.getSetting("Velomar", "Plugins\\Quillon.so", "ComPort"), "4");

    // A folder where the file should be cannot be read either.
    QDir().mkpath(folder + "/Folder.ini");
    EXPECT_THROW(store.getSetting("Folder", "S", "K"), PlatformError);
    EXPECT_THROW(store.saveSetting("Folder", "S", "K", "v"), PlatformError);
}

// ---------------------------------------------------------------------------
// Message box, timer, plugin folder

TEST_F(QtBackendTest, MessageBoxWithoutAScreenIsOneLineOnStandardError)
{
    ASSERT_FALSE(QtPlatform::canShowWindows()) << "the tests run on the offscreen platform";
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/stderr").toStdString();
    // Standard error is redirected at descriptor level, which catches output whichever stream
    // wrote it. Flushing before each switch keeps buffered text on its own side.
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 2);
    QtPlatform backend;
    backend.showInformation("Velomar too old", "Sorry, no.\r\nPlease update.");
    backend.showInformation("Brenmark", "[clsOutputDriver] Hardware_Notify: object DMXValue created");
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Title and text are joined by a colon and a space, and the line break "\r\n" inside the text
    // becomes one space, so each box takes exactly one line.
    EXPECT_EQ(text, "Velomar too old: Sorry, no. Please update.\n"
                    "Brenmark: [clsOutputDriver] Hardware_Notify: object DMXValue created\n");
}

TEST_F(QtBackendTest, TimerRepeatsUntilDisabled)
{
    QtTimer timer;
    int ticks = 0;
    timer.setHandler([&] {
        // The timer is switched off from inside its own handler, on the third tick.
        if (++ticks == 3) {
            timer.setEnabled(false);
        }
    });
    timer.setInterval(5);
    timer.setEnabled(true);
    EXPECT_TRUE(timer.enabled());
    ASSERT_TRUE(runUntil([&] { return ticks >= 3; }));
    EXPECT_FALSE(timer.enabled());
    // A tick still queued after the switch-off would be delivered here and make the count 4.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(ticks, 3);
}

TEST_F(QtBackendTest, PluginFolderIsTheFolderOfTheLoadedFile)
{
    // Linked into this test program, the backend's file is the program.
    QtPlatform backend;
    // /proc/self/exe leads to the running program. Both sides are made canonical so that symbolic
    // links in the build path make no difference.
    const auto self = std::filesystem::canonical("/proc/self/exe").parent_path();
    EXPECT_EQ(std::filesystem::canonical(backend.pluginFolder()), self);
}

}  // namespace
}  // namespace quillon::qt
