// The pseudo-terminal the host opens as its serial port: opening it raw,
// reading and writing its master side, and the wake-up pipe.
#include "PseudoTerminal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace quillon::emu {
namespace {

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
    }
    fd = -1;
}

}  // namespace

std::string PseudoTerminal::open()
{
    int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "posix_openpt");
    }
    char name[128];
    if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "pty set-up");
    }
    // On a pty master these set the slave's termios: raw, so every byte
    // 0x00..0xFF passes unchanged and nothing is echoed.
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "pipe2");
    }
    master_ = fd;
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    return name;
}

void PseudoTerminal::close()
{
    closeFd(master_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
}

void PseudoTerminal::wake() const
{
    if (wakeWrite_ >= 0) {
        const std::uint8_t b = 0;
        [[maybe_unused]] auto n = ::write(wakeWrite_, &b, 1);
    }
}

void PseudoTerminal::drainWake() const
{
    std::uint8_t sink[64];
    while (::read(wakeRead_, sink, sizeof sink) > 0) {
    }
}

ssize_t PseudoTerminal::read(std::uint8_t* buffer, std::size_t limit) const { return ::read(master_, buffer, limit); }

ssize_t PseudoTerminal::write(const std::uint8_t* bytes, std::size_t count) const
{
    return ::write(master_, bytes, count);
}

std::size_t PseudoTerminal::pending() const
{
    int pending = 0;
    if (::ioctl(master_, FIONREAD, &pending) < 0 || pending < 0) {
        return 0;
    }
    return static_cast<std::size_t>(pending);
}

bool PseudoTerminal::hungUp() const
{
    pollfd probe{master_, 0, 0};
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & POLLHUP);
}

void PseudoTerminal::discardOutput(const std::string& slavePath) const
{
    // Bytes already written wait in the slave's input queue, and once the
    // kernel has moved them there a flush from the master no longer
    // reaches them: flush from a slave descriptor of our own.
    ::tcflush(master_, TCOFLUSH);
    const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave >= 0) {
        ::tcflush(slave, TCIFLUSH);
        ::close(slave);
    }
}

void PseudoTerminal::idle(std::chrono::milliseconds length) const
{
    pollfd w{wakeRead_, POLLIN, 0};
    ::poll(&w, 1, static_cast<int>(length.count()));
    drainWake();
}

std::optional<PseudoTerminal::Ready> PseudoTerminal::wait(bool read, bool write,
                                                          std::optional<Clock::time_point> deadline) const
{
    pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {master_, 0, 0}};
    if (read) {
        fds[1].events |= POLLIN;
    }
    if (write) {
        fds[1].events |= POLLOUT;
    }
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (deadline) {
        const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
        timeoutPtr = &timeout;
    }
    if (::ppoll(fds, 2, timeoutPtr, nullptr) < 0) {
        return std::nullopt;
    }
    if (fds[0].revents & POLLIN) {
        drainWake();
    }
    return Ready{(fds[1].revents & POLLIN) != 0, (fds[1].revents & (POLLHUP | POLLERR)) != 0};
}

}  // namespace quillon::emu
