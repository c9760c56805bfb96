// quillon-host --probe: lists the machine's serial devices, asks each free
// one for the interface's version, and says which COM number to give it.
#include "Probe.h"

#include "Output.h"

#include "backends/qt/UserFolders.h"
#include "link/Protocol.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace quillon::host {
namespace {

namespace fs = std::filesystem;

constexpr int ProbedComPorts = 9;  // the dialog offers COM1 to COM9
const char* const ById = "/dev/serial/by-id";

// ---------------------------------------------------------------------------
// Finding the devices

// One device, however many paths lead to it.
struct Device {
    std::string path;  // the path shown: a stable by-id name when there is one
    std::string real;  // the device node
    std::vector<int> comPorts;
    bool comByLink = false;  // some COM<N> reaches it through the ports folder
};

std::string portsFolder() { return qt::portsFolder().toStdString(); }

std::string realPath(const std::string& path)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) {
        return {};
    }
    return buffer;
}

std::vector<std::string> listFolder(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> paths;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            paths.push_back(entry.path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

class DeviceList {
public:
    // Returns the device, or nullptr for a path that leads nowhere.
    Device* add(const std::string& path)
    {
        const std::string real = realPath(path);
        if (real.empty()) {
            return nullptr;
        }
        const auto found = byReal_.find(real);
        if (found != byReal_.end()) {
            Device& device = devices_[found->second];
            if (path.rfind(ById, 0) == 0 && device.path.rfind(ById, 0) != 0) {
                device.path = path;
            }
            return &device;
        }
        byReal_[real] = devices_.size();
        devices_.push_back(Device{path.rfind(ById, 0) == 0 ? path : real, real, {}, false});
        return &devices_.back();
    }

    std::vector<Device>& devices() { return devices_; }

private:
    std::vector<Device> devices_;
    std::map<std::string, std::size_t> byReal_;
};

// ---------------------------------------------------------------------------
// Reading the answer

// Reads the interface's messages until a version message is complete. Each
// code byte fixes the length of its message, so bytes of other messages (a
// DMX-In stream, say) are stepped over, never taken for a version.
class VersionReader {
public:
    // True once a version message is complete.
    bool feed(std::uint8_t b)
    {
        ++bytes_;
        switch (state_) {
        case State::Code:
            switch (responseCode(b).follows) {
            case Follows::VersionAndText: state_ = State::VersionByte; break;
            case Follows::AddressAndValue: skipFor(2); break;
            case Follows::Address:
            case Follows::Value: skipFor(1); break;
            case Follows::Nothing:
            case Follows::Unrecognised: break;
            }
            return false;
        case State::Skip:
            if (--skip_ == 0) {
                state_ = State::Code;
            }
            return false;
        case State::VersionByte:
            versionByte_ = b;
            state_ = State::Text;
            return false;
        case State::Text:
            if (b == 0) {
                state_ = State::Code;
                return true;
            }
            if (text_.size() < MaxVersionText) {
                text_ += static_cast<char>(b);
            }
            return false;
        }
        return false;
    }

    std::string versionText() const
    {
        return std::to_string(versionByte_ >> 4) + "." + std::to_string(versionByte_ & 0x0F) + " - " + text_;
    }
    std::size_t bytes() const { return bytes_; }

private:
    enum class State { Code, Skip, VersionByte, Text };
    void skipFor(int count)
    {
        skip_ = count;
        state_ = State::Skip;
    }

    State state_ = State::Code;
    int skip_ = 0;
    std::uint8_t versionByte_ = 0;
    std::string text_;
    std::size_t bytes_ = 0;
};

// ---------------------------------------------------------------------------
// Devices another program holds
//
// A serial program claims a device in one or more of three ways, and the
// probe leaves the device alone when any of them says it is taken:
// - it opens the device exclusively (TIOCEXCL): another open then fails with
//   EBUSY, except root's, which succeeds all the same;
// - it holds the advisory lock on it (flock), which binds root as well;
// - it writes its process number into a lock file LCK..<name> in a lock
//   folder; the lock is stale, and does not count, once that process is gone.

// The names a lock file may carry for a device: its node's own name
// (ttyUSB0), and for a node in a folder under /dev its path there with '_'
// for '/' (pts_3), as some programs write it.
std::vector<std::string> lockNames(const std::string& real)
{
    std::vector<std::string> names = {fs::path(real).filename().string()};
    const std::string dev = "/dev/";
    if (real.rfind(dev, 0) == 0) {
        std::string underDev = real.substr(dev.size());
        std::replace(underDev.begin(), underDev.end(), '/', '_');
        if (underDev != names.front()) {
            names.push_back(underDev);
        }
    }
    return names;
}

// The process a lock file names. Its number is written in ASCII (ten
// characters padded with spaces, or plain digits, then a line end and maybe
// more lines) or, in the older binary form, as a 4-byte int in the machine's
// order; only that form holds a NUL byte.
std::optional<pid_t> lockFileProcess(const std::string& content)
{
    if (content.size() == sizeof(std::int32_t) && content.find('\0') != std::string::npos) {
        std::int32_t pid = 0;
        std::memcpy(&pid, content.data(), sizeof pid);
        return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
    }
    const std::size_t begin = std::min(content.find_first_not_of(' '), content.size());
    const char* const first = content.data() + begin;
    const char* const last = content.data() + content.size();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(first, last, pid);
    const bool ended = end == last || *end == '\n' || *end == '\r' || *end == ' ';
    if (error != std::errc() || !ended || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// The command name of a process, or empty when it cannot be read.
std::string processName(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// What the lock files say about a device: why it is taken, or nothing.
std::optional<std::string> lockFileHolder(const std::string& real, const std::vector<std::string>& folders)
{
    for (const std::string& name : lockNames(real)) {
        for (const std::string& folder : folders) {
            const std::string path = folder + "/LCK.." + name;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) {
                if (errno == ENOENT || errno == ENOTDIR) {
                    continue;
                }
                return "the lock file " + path + " cannot be read: " + std::strerror(errno);
            }
            char buffer[128];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            const std::optional<pid_t> pid =
                lockFileProcess(n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string());
            if (!pid) {
                return "the lock file " + path + " names no process; remove it if nothing uses the device";
            }
            if (::kill(*pid, 0) != 0 && errno == ESRCH) {
                continue;
            }
            const std::string program = processName(*pid);
            return "process " + std::to_string(*pid) + (program.empty() ? "" : " (" + program + ")") +
                   " holds the lock file " + path;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Leaving a device as it was

// SIGINT, SIGTERM, SIGHUP and SIGQUIT wait while a device is open, and a wait
// for its answer ends when one comes: the device is restored and closed
// first, then the signal ends the probe as it would have. A signal the caller
// ignores (nohup, a background job's SIGINT) or blocks would not end the
// probe: it is left as it is, so it cannot cut a device's answer short.
class HeldSignals {
public:
    HeldSignals()
    {
        sigset_t before;
        if (::pthread_sigmask(SIG_SETMASK, nullptr, &before) != 0) {
            return;
        }
        sigemptyset(&held_);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            struct sigaction action {};
            const bool ignored = ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
            if (!ignored && sigismember(&before, signal) == 0) {
                sigaddset(&held_, signal);
            }
        }
        if (::pthread_sigmask(SIG_BLOCK, &held_, nullptr) == 0) {
            blocked_ = true;
            fd_ = ::signalfd(-1, &held_, SFD_CLOEXEC | SFD_NONBLOCK);
        }
    }
    ~HeldSignals()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (blocked_) {
            ::pthread_sigmask(SIG_UNBLOCK, &held_, nullptr);
        }
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    // Readable while one of the signals waits; -1 when none can be watched.
    int fd() const { return fd_; }

private:
    sigset_t held_{};
    bool blocked_ = false;
    int fd_ = -1;
};

// How long the query may take to leave before the settings it went out with
// are restored (at 115200 baud a byte takes 87 us).
constexpr std::chrono::milliseconds QueryDrainLimit{100};

// One device open for the probe, its advisory lock held by the descriptor.
// Whatever happens while it is open, it closes with the line settings it had
// and with DTR and RTS as they were after the open, where the driver reports
// them.
//
// The settings come back whole, HUPCL included, so the close does what the
// last close before the probe did: with HUPCL it dropped DTR and RTS, as this
// one does; without, they stay as they are. Only the open cannot be helped:
// the first open raises DTR and RTS before any call can follow it.
class OpenDevice {
public:
    explicit OpenDevice(int fd) : fd_(fd) {}
    ~OpenDevice()
    {
        if (settings_) {
            letTheQueryLeave();
            ::tcsetattr(fd_, TCSANOW, &*settings_);
            restoreModemLines();
        }
        ::close(fd_);
    }
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;

    // Notes what to restore; false (errno set) when the line settings cannot
    // be read.
    bool keep()
    {
        termios found{};
        if (::tcgetattr(fd_, &found) != 0) {
            return false;
        }
        settings_ = found;
        int lines = 0;
        if (::ioctl(fd_, TIOCMGET, &lines) == 0) {
            modemLines_ = lines;
        }
        return true;
    }
    const termios& kept() const { return *settings_; }

private:
    // The query goes out at the probe's speed or not at all: what is still
    // queued after a moment (a stalled device) is dropped rather than sent at
    // the restored speed.
    void letTheQueryLeave() const
    {
        const auto deadline = std::chrono::steady_clock::now() + QueryDrainLimit;
        int queued = 0;
        while (::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::tcflush(fd_, TCOFLUSH);
                return;
            }
            ::poll(nullptr, 0, 1);
        }
    }

    // A driver that moved DTR or RTS with the settings has them put back;
    // RTS under hardware flow control is the driver's own.
    void restoreModemLines() const
    {
        int now = 0;
        if (!modemLines_ || ::ioctl(fd_, TIOCMGET, &now) != 0) {
            return;
        }
        const int ours = TIOCM_DTR | ((settings_->c_cflag & CRTSCTS) != 0 ? 0 : TIOCM_RTS);
        int raise = *modemLines_ & ~now & ours;
        int drop = now & ~*modemLines_ & ours;
        if (raise != 0) {
            ::ioctl(fd_, TIOCMBIS, &raise);
        }
        if (drop != 0) {
            ::ioctl(fd_, TIOCMBIC, &drop);
        }
    }

    int fd_;
    std::optional<termios> settings_;
    std::optional<int> modemLines_;
};

// The line settings the plugin uses, raw, made from those found. HUPCL stays
// as found, so a probe killed outright still closes as the device's own
// settings say.
bool setLine(int fd, const termios& found)
{
    termios tio = found;
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

// ---------------------------------------------------------------------------
// Asking one device

struct Answer {
    bool isInterface = false;
    std::string text;  // "interface, version ..." or why not
};

std::string groupOf(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return "dialout";
    }
    const group* g = ::getgrgid(info.st_gid);
    return g != nullptr ? g->gr_name : std::to_string(info.st_gid);
}

std::string inUse(const std::string& why) { return "in use by another program (" + why + "), not probed"; }

std::string openFailure(int error, const std::string& path)
{
    switch (error) {
    case EACCES:
    case EPERM: {
        const std::string group = groupOf(path);
        return "permission denied: the device belongs to the group " + group +
               "; add yourself to it (sudo usermod -aG " + group + " $USER), then log out and in again";
    }
    case EBUSY: return inUse("it has the device open exclusively: a host with the plugin enabled?");
    case ENOENT:
    case ENXIO:
    case ENODEV: return "no such device (unplugged?)";
    default: return std::string("cannot open: ") + std::strerror(error);
    }
}

Answer ask(const std::string& path, const ProbeOptions& options)
{
    if (const std::optional<std::string> holder = lockFileHolder(path, options.lockFolders)) {
        return {false, inUse(*holder)};
    }
    const HeldSignals heldSignals;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {false, openFailure(errno, path)};
    }
    OpenDevice device(fd);
    if (::isatty(fd) != 1) {
        return {false, "not a serial device"};
    }
    // Held until the close: a program that takes the lock cannot start on
    // the device meanwhile.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return {false, inUse("it holds the advisory lock on the device")};
    }
    if (!device.keep()) {
        return {false, std::string("cannot read the line settings: ") + std::strerror(errno)};
    }
    if (!setLine(fd, device.kept())) {
        return {false, std::string("cannot set the line to 115200 8N1: ") + std::strerror(errno)};
    }
    const std::uint8_t query = QueryVersion;
    if (::write(fd, &query, 1) != 1) {
        return {false, std::string("cannot write: ") + std::strerror(errno)};
    }

    VersionReader reader;
    const auto deadline = std::chrono::steady_clock::now() + options.wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {heldSignals.fd(), POLLIN, 0}};
        const int ready = ::poll(p, heldSignals.fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        if ((p[1].revents & POLLIN) != 0) {
            return {false, "interrupted"};
        }
        std::uint8_t buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return {false, n == 0 ? "the device hung up" : std::string("cannot read: ") + std::strerror(errno)};
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (reader.feed(buffer[i])) {
                return {true, "interface, version " + reader.versionText()};
            }
        }
    }
    const std::string waited = std::to_string(options.wait.count()) + " ms";
    if (reader.bytes() == 0) {
        return {false, "no answer to the version query within " + waited + " (not this interface, or it is off)"};
    }
    return {false, std::to_string(reader.bytes()) + " bytes but no version answer within " + waited +
                       " (not this interface?)"};
}

// ---------------------------------------------------------------------------
// The lines

std::string comText(const Device& device)
{
    if (device.comPorts.empty()) {
        return "no COM number";
    }
    std::string text;
    for (const int n : device.comPorts) {
        text += (text.empty() ? "COM" : ", COM") + std::to_string(n);
    }
    return text;
}

// A path as a shell word: as it is when it is plain, else in single quotes.
std::string shellWord(const std::string& path)
{
    const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("/._-+,:=@", c) != nullptr;
    });
    if (plain && !path.empty()) {
        return path;
    }
    std::string quoted = "'";
    for (const char c : path) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The first COM number in 1..9 that nothing reaches yet.
std::optional<int> freeComPort(const std::vector<Device>& devices, const std::vector<int>& taken)
{
    for (int n = 1; n <= ProbedComPorts; ++n) {
        const bool used = std::find(taken.begin(), taken.end(), n) != taken.end() ||
                          std::any_of(devices.begin(), devices.end(), [n](const Device& d) {
                              return std::find(d.comPorts.begin(), d.comPorts.end(), n) != d.comPorts.end();
                          });
        if (!used) {
            return n;
        }
    }
    return std::nullopt;
}

void printAdvice(const std::vector<Device>& devices, const std::vector<const Device*>& found,
                 const std::vector<int>& taken)
{
    const std::string ports = portsFolder();
    const std::string settings = qt::settingsFolder().toStdString() + "/<host title>.ini";
    if (found.empty()) {
        printLine("probe -> no interface answered. Is it plugged in (see dmesg, ls " + std::string(ById) +
                  ")? Name a device to try it as well: quillon-host --probe /dev/ttyXYZ");
        return;
    }
    const Device& device = *found.front();
    if (device.comByLink) {
        printLine("probe -> the interface is " + comText(device) +
                  "; nothing to link. The plugin uses the port its settings name (ComPort in " + settings +
                  ", chosen in the dialog)");
        return;
    }
    // Reached by /dev/ttyUSB<N-1> alone, the number follows the order the
    // devices were plugged in; a link to the stable name keeps it.
    const std::optional<int> n = device.comPorts.empty() ? freeComPort(devices, taken) : device.comPorts.front();
    if (!n) {
        printLine("probe -> COM1 to COM9 are all taken in " + ports + "; remove one of them, then link " + device.path);
        return;
    }
    printLine("probe -> to make it COM" + std::to_string(*n) + " (choose COM" + std::to_string(*n) +
              " in the dialog, or ComPort=" + std::to_string(*n) + " in " + settings + "):");
    printLine("mkdir -p " + shellWord(ports) + " && ln -s " + shellWord(device.path) + " " +
              shellWord(ports + "/COM" + std::to_string(*n)));
}

}  // namespace

int runProbe(const ProbeOptions& options)
{
    DeviceList list;
    std::vector<int> taken;  // COM entries that exist but lead nowhere
    const std::string ports = portsFolder();
    for (int n = 1; n <= ProbedComPorts; ++n) {
        const std::string path = qt::devicePathForPort(n).toStdString();
        const bool byLink = path.rfind(ports + "/", 0) == 0;
        Device* device = list.add(path);
        if (device != nullptr) {
            device->comPorts.push_back(n);
            device->comByLink = device->comByLink || byLink;
        } else if (byLink) {
            std::error_code error;
            const fs::path target = fs::read_symlink(path, error);
            printLine("probe " + path + (error ? "" : " -> " + target.string()) + ", COM" + std::to_string(n) +
                      ": the entry leads to no device (unplugged?)");
            taken.push_back(n);
        }
    }
    for (const std::string& path : listFolder(ById, "")) {
        list.add(path);
    }
    for (const char* prefix : {"ttyUSB", "ttyACM"}) {
        for (const std::string& path : listFolder("/dev", prefix)) {
            list.add(path);
        }
    }
    for (const std::string& path : options.extraDevices) {
        if (list.add(path) == nullptr) {
            printLine("probe " + path + ", no COM number: " + openFailure(errno == 0 ? ENOENT : errno, path));
        }
    }

    std::vector<const Device*> found;
    for (const Device& device : list.devices()) {
        const Answer answer = ask(device.real, options);
        const std::string shown = device.path == device.real ? device.path : device.path + " (" + device.real + ")";
        printLine("probe " + shown + ", " + comText(device) + ": " + answer.text);
        if (answer.isInterface) {
            found.push_back(&device);
        }
    }
    if (list.devices().empty()) {
        printLine("probe -> no serial device found (none of COM1 to COM9, " + std::string(ById) +
                  "/*, /dev/ttyUSB*, /dev/ttyACM*)");
    }
    printAdvice(list.devices(), found, taken);
    return 0;
}

}  // namespace quillon::host
