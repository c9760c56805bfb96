/*
 * Puts a pipe in the place of standard error and filters it line by line on a thread. The
 * constructor keeps a copy of the real descriptor in original_, points descriptor 2 at the pipe
 * and starts pass(), which writes each line but the DMX-In box to that copy. The destructor puts
 * the copy back, which ends the pipe, and joins the thread before it closes the descriptors the
 * thread uses.
 */
#include "BoxLines.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace quillon::bridge {
namespace {

// The box the plugin shows for each DMX-In value, as a line.
constexpr std::string_view DmxInBox =
    "Brenmark: [clsOutputDriver] Hardware_Notify: object DMXValue created, setting contained dmx-in channel";

// write() may take only part of the text; the rest is then offered again.
void writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

BoxLines::BoxLines()
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    std::fflush(stderr);
    // At 3 or above the copy cannot land on descriptors 0 to 2.
    original_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (original_ < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        if (original_ >= 0) {
            ::close(original_);
            original_ = -1;
        }
        return;
    }
    ::close(ends[1]);
    read_ = ends[0];
    thread_ = std::thread([this] { pass(); });
}

BoxLines::~BoxLines()
{
    // A negative original_ means that the constructor set nothing up, so there is no thread to
    // join.
    if (original_ < 0) {
        return;
    }
    std::fflush(stderr);
    // The pipe's last writer goes: the thread reads to its end and stops.
    ::dup2(original_, STDERR_FILENO);
    thread_.join();
    ::close(read_);
    ::close(original_);
}

void BoxLines::pass()
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(read_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            const std::string_view line(pending.data() + start, end - start);
            if (line != DmxInBox) {
                writeAll(original_, std::string_view(pending.data() + start, end - start + 1));
            }
            start = end + 1;
        }
        // A line cut by the end of the buffer stays until a later read brings the rest.
        pending.erase(0, start);
    }
    writeAll(original_, pending);
}

}  // namespace quillon::bridge
