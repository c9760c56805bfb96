// The log's file on Windows: the Win32 file API, and a named mutex per log
// folder while a full log is moved aside.
#include "log/LogFile.h"
#include "settings/NameHash.h"

#include <windows.h>

#include <cwctype>

namespace quillon {

std::tm logLocalTime(std::time_t when)
{
    std::tm local{};
    localtime_s(&local, &when);
    return local;
}

std::filesystem::path openableLogFolder(const std::filesystem::path& folder)
{
    const std::wstring& text = folder.native();
    if (folder.is_absolute() && text.size() + 32 >= MAX_PATH && text.rfind(L"\\\\?\\", 0) != 0) {
        return text.rfind(L"\\\\", 0) == 0 ? std::filesystem::path(L"\\\\?\\UNC\\" + text.substr(2))
                                           : std::filesystem::path(L"\\\\?\\" + text);
    }
    return folder;
}

namespace {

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
        // The same file by any spelling the system takes: letter case and
        // either slash.
        std::wstring name = file.native();
        for (wchar_t& c : name) {
            c = c == L'\\' ? L'/' : static_cast<wchar_t>(towlower(c));
        }
        // Hashed as its UTF-16 bytes, which any name has (a conversion to
        // UTF-8 fails on an unpaired surrogate).
        const std::uint64_t hash =
            stableNameHash(std::string_view(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(wchar_t)));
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
        !logTooFull((std::uintmax_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow, line)) {
        return;
    }
    if (!MoveFileExW(files.current.c_str(), files.previous.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        problem = cannotMoveLog(files, describe(GetLastError()));
    }
}

}  // namespace

LineWritten appendLogLine(const LogFiles& files, const std::string& line, std::string& problem)
{
    HANDLE f = openForAppend(files.current);
    if (f == INVALID_HANDLE_VALUE) {
        problem = describe(GetLastError());
        return LineWritten::No;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(f, &size) && logTooFull(static_cast<std::uintmax_t>(size.QuadPart), line)) {
        CloseHandle(f);
        moveAsideIfFull(files, line, problem);
        if (!problem.empty()) {
            return LineWritten::Full;
        }
        f = openForAppend(files.current);
        if (f == INVALID_HANDLE_VALUE) {
            problem = describe(GetLastError());
            return LineWritten::No;
        }
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    const DWORD code = GetLastError();
    CloseHandle(f);
    if (!ok || written != line.size()) {
        problem = describe(ok ? ERROR_HANDLE_DISK_FULL : code);
        return LineWritten::No;
    }
    return LineWritten::Yes;
}

void reportLogLinesLost(const std::filesystem::path& file, const std::string& problem)
{
    const std::wstring text = L"Quillon: cannot write its log " + file.wstring() + L" (" +
                              std::wstring(problem.begin(), problem.end()) + L"); lines are dropped until it can\n";
    OutputDebugStringW(text.c_str());
}

}  // namespace quillon
