#include "platform/Log.h"

#include "platform/Platform.h"

#include <cstdio>
#include <ctime>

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

void appendLine(const std::filesystem::path& file, const std::string& line)
{
#ifdef _WIN32
    std::FILE* f = _wfopen(file.c_str(), L"ab");
#else
    std::FILE* f = std::fopen(file.c_str(), "ab");
#endif
    if (f == nullptr) {
        return;
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

}  // namespace

std::string formatLogTail(int Level, const std::string& Message)
{
    std::string tail;
    tail.reserve(Message.size() + 24);
    tail += ": ";
    tail += Message;
    tail += " (Debuglevel ";
    tail += std::to_string(Level);
    tail += ")\r\n";
    return tail;
}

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
        std::string line = timeStamp();
        line += formatLogTail(Level, Message);
        appendLine(backend.pluginFolder() / LogFileName, line);
    } catch (...) {
        // A log line must never break the call that writes it.
    }
}

}  // namespace quillon
