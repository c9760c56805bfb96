// quillon-logwriter.exe: writes the plugin's log from a Windows process, so
// that the Wine tests can look at the log's bound with several processes,
// and with the previous log held open, as Windows does it.
//
//   quillon-logwriter write FOLDER BOUND LINES
//       prints "ready", waits for a line on standard input (so that several
//       writers start together), writes LINES level-3 lines into FOLDER's
//       log with the given bound, and prints "small N": how often
//       Quillon.old.log, looked at after each line, was less than a full log.
//   quillon-logwriter held FOLDER BOUND LINES
//       holds FOLDER\Quillon.old.log open as a viewer does (no delete
//       sharing), writes LINES lines and prints "largest N", the largest
//       Quillon.log seen; then lets go of it, writes one line more once the
//       move may be tried again, and prints "moved yes" or "moved no".
//
// Exit code 0 when it could run, 2 for wrong arguments.
#include "log/Log.h"
#include "platform/Platform.h"
#include "platform/PlatformError.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace quillon;

// Only the plugin's folder is asked for when logging.
class FolderOnly : public Platform, public SettingsStore {
public:
    explicit FolderOnly(fs::path folder) : folder_(std::move(folder)) {}
    std::unique_ptr<SerialControl> createSerialControl() override { throw std::logic_error("no serial port"); }
    std::unique_ptr<Timer> createTimer() override { throw std::logic_error("no timers"); }
    SettingsStore& settings() override { return *this; }
    void showInformation(const std::string&, const std::string&) override {}
    fs::path pluginFolder() override { return folder_; }
    std::optional<std::string> getSetting(const std::string&, const std::string&, const std::string&) override
    {
        return std::nullopt;
    }
    void saveSetting(const std::string&, const std::string&, const std::string&, const std::string&) override {}

private:
    fs::path folder_;
};

std::uintmax_t sizeOf(const fs::path& file)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    return error ? 0 : size;
}

std::string message(int line)
{
    return "[HWInterface] process " + std::to_string(GetCurrentProcessId()) + " line " + std::to_string(line);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: quillon-logwriter write|held FOLDER BOUND LINES\n");
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path folder = fs::u8path(argv[2]);
    const std::uintmax_t bound = std::stoull(argv[3]);
    const int lines = std::stoi(argv[4]);
    FolderOnly backend(folder);
    const PlatformScope scope(backend);
    setLogMaxBytes(bound);
    const fs::path current = folder / LogFileName;
    const fs::path previous = folder / PreviousLogFileName;
    // The longest line this process writes, with its time stamp and tail.
    const std::size_t longest = std::string("2026-12-17 00:00:00: " + message(lines) + " (Debuglevel 3)\r\n").size();

    if (mode == "write") {
        std::printf("ready\n");
        std::fflush(stdout);
        std::string go;
        std::getline(std::cin, go);
        int small = 0;
        for (int i = 0; i < lines; ++i) {
            WriteLog(3, message(i));
            const std::uintmax_t size = sizeOf(previous);
            small += size > 0 && size + longest <= bound ? 1 : 0;
        }
        std::printf("small %d\n", small);
        return 0;
    }
    if (mode == "held") {
        setLogMoveRetry(std::chrono::hours(1));
        WriteLog(3, message(0));
        HANDLE viewer = CreateFileW(previous.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (viewer == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "cannot open %s\n", previous.string().c_str());
            return 1;
        }
        std::uintmax_t largest = 0;
        for (int i = 1; i < lines; ++i) {
            WriteLog(3, message(i));
            largest = std::max(largest, sizeOf(current));
        }
        std::printf("largest %llu\n", static_cast<unsigned long long>(largest));
        CloseHandle(viewer);
        setLogMoveRetry(std::chrono::milliseconds(0));
        WriteLog(3, message(lines));
        std::printf("moved %s\n", sizeOf(current) < longest + 1 && sizeOf(previous) + longest > bound ? "yes" : "no");
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
