// The log's file on POSIX: plain system calls, and an advisory lock on the
// full log itself while it is moved aside.
#include "log/LogFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {

std::tm logLocalTime(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

std::filesystem::path openableLogFolder(const std::filesystem::path& folder) { return folder; }

namespace {

// Moves the log aside if the file open as `fd` is still the one the path
// names once its lock is held: every process that finds the log full locks
// that file, and one that gets the lock after another moved it finds a new
// file under the name and leaves it. Empty `problem` when the log may be
// written.
void moveAsideIfFull(const LogFiles& files, int fd, std::string& problem)
{
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat mine {};
    struct stat named {};
    if (::fstat(fd, &mine) == 0 && ::stat(files.current.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino && ::rename(files.current.c_str(), files.previous.c_str()) != 0) {
        problem = cannotMoveLog(files, std::strerror(errno));
    }
    ::flock(fd, LOCK_UN);
}

}  // namespace

// Plain system calls: a stdio stream would add a buffer and a copy to every
// line, and this runs for every byte received.
LineWritten appendLogLine(const LogFiles& files, const std::string& line, std::string& problem)
{
    const auto open = [&files] {
        return ::open(files.current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    };
    int fd = open();
    if (fd < 0) {
        problem = std::strerror(errno);
        return LineWritten::No;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && logTooFull(static_cast<std::uintmax_t>(info.st_size), line)) {
        moveAsideIfFull(files, fd, problem);
        ::close(fd);
        if (!problem.empty()) {
            return LineWritten::Full;
        }
        fd = open();
        if (fd < 0) {
            problem = std::strerror(errno);
            return LineWritten::No;
        }
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            problem = n < 0 ? std::strerror(errno) : "nothing written";
            ::close(fd);
            return LineWritten::No;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return LineWritten::Yes;
}

void reportLogLinesLost(const std::filesystem::path& file, const std::string& problem)
{
    std::fprintf(stderr, "Quillon: cannot write its log %s (%s); lines are dropped until it can\n", file.c_str(),
                 problem.c_str());
    std::fflush(stderr);
}

}  // namespace quillon
