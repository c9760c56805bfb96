// The host's end of the emulator's pty: opening it raw, writing all, reading with a deadline.
#include "HostPort.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace quillon::emu::test {

using Clock = std::chrono::steady_clock;

// An already open port is closed first, and fd_ is set only at the end, so after a throw the
// object is simply closed.
void HostPort::open(const std::string& path, bool makeRaw)
{
    close();
    // O_NONBLOCK lets the loops below keep their deadlines, O_NOCTTY keeps the pty from becoming
    // the controlling terminal, and O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    // Without raw mode the line discipline could echo, translate or hold back bytes of a binary
    // protocol.
    if (makeRaw) {
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, B115200);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    fd_ = fd;
}

void HostPort::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

void HostPort::write(const Bytes& bytes)
{
    std::size_t done = 0;
    const auto deadline = Clock::now() + WaitLimit;
    while (done < bytes.size() && Clock::now() < deadline) {
        const auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            // A write may take only part: of 10 bytes with 6 accepted, the next round offers the
            // last 4.
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "write");
        }
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
}

Bytes HostPort::read(std::size_t count, std::chrono::milliseconds limit)
{
    Bytes out;
    const auto deadline = Clock::now() + limit;
    std::uint8_t buffer[4096];
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        // Never takes more than is still wanted, so later bytes stay queued for the next call. A
        // count of 5000 is read as at most 4096 and then the rest.
        const auto n = ::read(fd_, buffer, std::min(sizeof buffer, count - out.size()));
        if (n > 0) {
            out.insert(out.end(), buffer, buffer + n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    return out;
}

bool HostPort::waitHangUp(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    std::uint8_t buffer[256];
    while (Clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 100);
        // Checked before the input, so a hang-up counts even while unread bytes remain.
        if (p.revents & (POLLHUP | POLLERR)) {
            return true;
        }
        if (p.revents & POLLIN) {
            // Pending bytes are read and thrown away; left in place, they would make poll return
            // at once each time.
            const auto n = ::read(fd_, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno == EIO)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace quillon::emu::test
