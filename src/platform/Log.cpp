#include "platform/Log.h"

#include "platform/Platform.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quillon {
namespace {

// Local date and time, e.g. "2026-12-16 14:08:16", formatted once per second.
const std::string& timeStamp()
{
    static std::time_t last = -1;
    static std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm local{};
#ifdef _WIN32
        localtime_s(&local, &now);
#else
        localtime_r(&now, &local);
#endif
        char buffer[32];
        const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
        text.assign(buffer, n);
        last = now;
    }
    return text;
}

// The log file's path. The folder is asked for on every line (a backend may
// move it), but the path is only rebuilt when the folder differs.
const std::filesystem::path& logFile(Platform& backend)
{
    static std::filesystem::path folder;
    static std::filesystem::path file;
    static bool known = false;
    std::filesystem::path current = backend.pluginFolder();
    if (!known || current.native() != folder.native()) {
        file = current / LogFileName;
        folder = std::move(current);
        known = true;
    }
    return file;
}

// Opens, appends to and closes the file within the one call, so the log is
// complete whenever the host dies. Anything that fails drops the line.
void appendLine(const std::filesystem::path& file, const std::string& line)
{
#ifdef _WIN32
    std::FILE* f = _wfopen(file.c_str(), L"ab");
    if (f == nullptr) {
        return;
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
#else
    // Plain system calls: a stdio stream would add a buffer, a stat and a
    // copy to every line, and this runs for every byte received.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
#endif
}

void appendTail(std::string& line, int Level, const std::string& Message)
{
    char level[16];
    const auto end = std::to_chars(level, level + sizeof level, Level).ptr;
    line += ": ";
    line += Message;
    line += " (Debuglevel ";
    line.append(level, end);
    line += ")\r\n";
}

}  // namespace

void WriteLog(int Level, const std::string& Message)
{
    if (!hasPlatform()) {
        return;
    }
    try {
        Platform& backend = platform();
        if (Level == 1) {
            backend.showInformation(LogTitle, Message);
        }
        // One buffer for every line, filled only after the box is closed: a
        // line logged from inside the box's event loop is complete by then.
        static std::string line;
        line = timeStamp();
        appendTail(line, Level, Message);
        appendLine(logFile(backend), line);
    } catch (...) {
        // A log line must never break the call that writes it.
    }
}

}  // namespace quillon
