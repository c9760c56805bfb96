// Log: WriteLog, the line's form, the sink, and the bound of the log file.
#include "log/Log.h"

#include "log/LogFile.h"
#include "platform/Platform.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace quillon {
namespace {

std::uintmax_t maxBytes = LogMaxBytes;
std::chrono::milliseconds retryInterval = LogMoveRetry;

// A full log that could not be moved aside: lines are dropped (the bound
// holds) and the move is tried again only after `retryInterval`.
struct Blocked {
    bool on = false;
    std::chrono::steady_clock::time_point retryAt;
    std::string problem;
} blocked;

// Local date and time, e.g. "2026-12-16 14:08:16", formatted once per second.
const std::string& timeStamp()
{
    static std::time_t last = -1;
    static std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        const std::tm local = logLocalTime(now);
        char buffer[32];
        const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
        text.assign(buffer, n);
        last = now;
    }
    return text;
}

// The log files' paths. The folder is asked for on every line (a backend may
// move it), but the paths are only rebuilt when the folder differs.
const LogFiles& logFiles(Platform& backend)
{
    static std::filesystem::path folder;
    static LogFiles files;
    static bool known = false;
    std::filesystem::path current = backend.pluginFolder();
    if (!known || current.native() != folder.native()) {
        const std::filesystem::path base = openableLogFolder(current);
        files = {base / LogFileName, base / PreviousLogFileName, current.is_absolute()};
        folder = std::move(current);
        known = true;
    }
    return files;
}

#ifdef QUILLON_LOG_TO_MEMORY

void keepInMemory(const std::string& line)
{
    static std::string memory;
    if (memory.size() + line.size() > 64 * 1024) {
        memory.clear();
    }
    memory += line;
}

#endif
void appendTail(std::string& line, int level, const std::string& message)
{
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, level).ptr;
    line += ": ";
    line += message;
    line += " (Debuglevel ";
    line.append(digits, end);
    line += ")\r\n";
}

struct LogRedirect {
    LogSink sink;
    bool withTrace = true;
};

LogRedirect& logRedirect()
{
    static LogRedirect redirect;
    return redirect;
}

}  // namespace

bool logTooFull(std::uintmax_t size, const std::string& line) { return size > 0 && size + line.size() > maxBytes; }

std::string cannotMoveLog(const LogFiles& files, const std::string& why)
{
    return "it is full and cannot be moved to " + files.previous.filename().string() + ": " + why;
}

std::uintmax_t setLogMaxBytes(std::uintmax_t bytes)
{
    const std::uintmax_t before = maxBytes;
    maxBytes = bytes;
    return before;
}

std::chrono::milliseconds setLogMoveRetry(std::chrono::milliseconds interval)
{
    const auto before = retryInterval;
    retryInterval = interval;
    blocked = {};
    return before;
}

bool traceWanted()
{
    const LogRedirect& redirect = logRedirect();
    return !redirect.sink || redirect.withTrace;
}

void setLogSink(LogSink sink, bool withTrace) { logRedirect() = {std::move(sink), withTrace}; }

void WriteLog(int level, const std::string& message)
{
    if (!hasPlatform()) {
        return;
    }
    static bool lost = false;
    try {
        Platform& backend = platform();
        if (level == 1) {
            backend.showInformation(LogTitle, message);
        }
        if (LogRedirect& redirect = logRedirect(); redirect.sink) {
            if (level != 3 || redirect.withTrace) {
                const LogSink sink = redirect.sink;
                sink(level, message);
            }
            return;
        }
        // One buffer for every line, filled only after the box is closed: a
        // line logged from inside the box's event loop is complete by then.
        static std::string line;
        line = timeStamp();
        appendTail(line, level, message);
#ifdef QUILLON_LOG_TO_MEMORY
        keepInMemory(line);
        return;
#endif
        const LogFiles& files = logFiles(backend);
        std::string problem;
        const auto now = std::chrono::steady_clock::now();
        if (!files.usable) {
            problem = "the plugin's folder is not known";
        } else if (blocked.on && now < blocked.retryAt) {
            problem = blocked.problem;  // the log is full: not even opened
        } else if (const LineWritten written = appendLogLine(files, line, problem); written == LineWritten::Yes) {
            blocked.on = false;
            lost = false;
            return;
        } else if (written == LineWritten::Full) {
            blocked = {true, now + retryInterval, problem};
        }
        if (!lost) {
            lost = true;
            reportLogLinesLost(files.current, problem);
        }
    } catch (...) {
        // A log line must never break the call that writes it.
    }
}

}  // namespace quillon
