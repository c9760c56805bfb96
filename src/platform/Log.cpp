#include "platform/Log.h"

#include "platform/Platform.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#ifdef _WIN32
#include <windows.h>

#include <io.h>

#include <cwctype>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// What became of a line.
enum class Written { Yes, No, Full };

bool tooFull(std::uintmax_t size, const std::string& line) { return size > 0 && size + line.size() > maxBytes; }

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

struct LogFiles {
    std::filesystem::path current;
    std::filesystem::path previous;
    // A folder that is not known (or not absolute) would put the log in
    // whatever folder the host runs in.
    bool usable = false;
};

std::string cannotMove(const LogFiles& files, const std::string& why)
{
    return "it is full and cannot be moved to " + files.previous.filename().string() + ": " + why;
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
#ifdef _WIN32
        // Paths past MAX_PATH open only in their extended form.
        std::filesystem::path base = current;
        const std::wstring& text = current.native();
        if (current.is_absolute() && text.size() + 32 >= MAX_PATH && text.rfind(L"\\\\?\\", 0) != 0) {
            base = text.rfind(L"\\\\", 0) == 0 ? std::filesystem::path(L"\\\\?\\UNC\\" + text.substr(2))
                                               : std::filesystem::path(L"\\\\?\\" + text);
        }
#else
        const std::filesystem::path& base = current;
#endif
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
#ifdef _WIN32

std::string describe(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    for (DWORD i = 0; i < n; ++i) {
        out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    }
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' ')) {
        out.pop_back();
    }
    return out.empty() ? "error " + std::to_string(code) : out;
}

HANDLE openForAppend(const std::filesystem::path& file)
{
    return CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One mutex per log folder, shared by every process that logs there (two
// hosts, or the 32-bit and the 64-bit plugin side by side), so that only one
// of them moves a full log aside.
class MoveLock {
public:
    explicit MoveLock(const std::filesystem::path& file)
    {
        std::wstring name = file.native();
        for (wchar_t& c : name) {
            c = c == L'\\' ? L'/' : static_cast<wchar_t>(towlower(c));
        }
        std::uint64_t hash = 14695981039346656037ULL;
        for (const wchar_t c : name) {
            hash = (hash ^ static_cast<std::uint64_t>(c)) * 1099511628211ULL;
        }
        std::wstring text = L"Local\\Quillon.log.";
        for (int shift = 60; shift >= 0; shift -= 4) {
            text += L"0123456789abcdef"[(hash >> shift) & 0x0F];
        }
        mutex_ = CreateMutexW(nullptr, FALSE, text.c_str());
        // Another process moves a log in well under a second; past that the
        // move goes ahead without the lock rather than hold the line up.
        held_ = mutex_ != nullptr && WaitForSingleObject(mutex_, 2000) != WAIT_TIMEOUT;
    }
    ~MoveLock()
    {
        if (held_) {
            ReleaseMutex(mutex_);
        }
        if (mutex_ != nullptr) {
            CloseHandle(mutex_);
        }
    }
    MoveLock(const MoveLock&) = delete;
    MoveLock& operator=(const MoveLock&) = delete;

private:
    HANDLE mutex_ = nullptr;
    bool held_ = false;
};

// Moves the log aside if it is still full once the lock is held: a process
// that saw it full at the same time as another finds the other's new log and
// leaves it. Empty `problem` when the log may be written.
void moveAsideIfFull(const LogFiles& files, const std::string& line, std::string& problem)
{
    const MoveLock lock(files.current);
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!GetFileAttributesExW(files.current.c_str(), GetFileExInfoStandard, &info) ||
        !tooFull((std::uintmax_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow, line)) {
        return;
    }
    if (!MoveFileExW(files.current.c_str(), files.previous.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        problem = cannotMove(files, describe(GetLastError()));
    }
}

Written appendLine(const LogFiles& files, const std::string& line, std::string& problem)
{
    HANDLE f = openForAppend(files.current);
    if (f == INVALID_HANDLE_VALUE) {
        problem = describe(GetLastError());
        return Written::No;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(f, &size) && tooFull(static_cast<std::uintmax_t>(size.QuadPart), line)) {
        CloseHandle(f);
        moveAsideIfFull(files, line, problem);
        if (!problem.empty()) {
            return Written::Full;
        }
        f = openForAppend(files.current);
        if (f == INVALID_HANDLE_VALUE) {
            problem = describe(GetLastError());
            return Written::No;
        }
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    const DWORD code = GetLastError();
    CloseHandle(f);
    if (!ok || written != line.size()) {
        problem = describe(ok ? ERROR_HANDLE_DISK_FULL : code);
        return Written::No;
    }
    return Written::Yes;
}

#else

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
        problem = cannotMove(files, std::strerror(errno));
    }
    ::flock(fd, LOCK_UN);
}

// Plain system calls: a stdio stream would add a buffer and a copy to every
// line, and this runs for every byte received.
Written appendLine(const LogFiles& files, const std::string& line, std::string& problem)
{
    const auto open = [&files] {
        return ::open(files.current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    };
    int fd = open();
    if (fd < 0) {
        problem = std::strerror(errno);
        return Written::No;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && tooFull(static_cast<std::uintmax_t>(info.st_size), line)) {
        moveAsideIfFull(files, fd, problem);
        ::close(fd);
        if (!problem.empty()) {
            return Written::Full;
        }
        fd = open();
        if (fd < 0) {
            problem = std::strerror(errno);
            return Written::No;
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
            return Written::No;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return Written::Yes;
}

#endif

// Said once when lines start to be lost, and again only after a line got
// through in between: never once per line.
void reportLost(const std::filesystem::path& file, const std::string& problem)
{
#ifdef _WIN32
    const std::wstring text = L"Quillon: cannot write its log " + file.wstring() + L" (" +
                              std::wstring(problem.begin(), problem.end()) + L"); lines are dropped until it can\n";
    OutputDebugStringW(text.c_str());
#else
    std::fprintf(stderr, "Quillon: cannot write its log %s (%s); lines are dropped until it can\n", file.c_str(),
                 problem.c_str());
    std::fflush(stderr);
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

void WriteLog(int Level, const std::string& Message)
{
    if (!hasPlatform()) {
        return;
    }
    static bool lost = false;
    try {
        Platform& backend = platform();
        if (Level == 1) {
            backend.showInformation(LogTitle, Message);
        }
        if (LogRedirect& redirect = logRedirect(); redirect.sink) {
            if (Level != 3 || redirect.withTrace) {
                const LogSink sink = redirect.sink;
                sink(Level, Message);
            }
            return;
        }
        // One buffer for every line, filled only after the box is closed: a
        // line logged from inside the box's event loop is complete by then.
        static std::string line;
        line = timeStamp();
        appendTail(line, Level, Message);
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
        } else if (const Written written = appendLine(files, line, problem); written == Written::Yes) {
            blocked.on = false;
            lost = false;
            return;
        } else if (written == Written::Full) {
            blocked = {true, now + retryInterval, problem};
        }
        if (!lost) {
            lost = true;
            reportLost(files.current, problem);
        }
    } catch (...) {
        // A log line must never break the call that writes it.
    }
}

}  // namespace quillon
