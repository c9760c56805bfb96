// What the log writer asks of the system's files, one source file per system
// (LogFilePosix.cpp, LogFileWin32.cpp): append one line to the log, moving a
// full log aside first under a lock that every process logging into the same
// folder shares; the local time; the extended form of a long path; and where
// to say that lines are lost.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace quillon {

struct LogFiles {
    std::filesystem::path current;
    std::filesystem::path previous;
    // A folder that is not known (or not absolute) would put the log in
    // whatever folder the host runs in.
    bool usable = false;
};

// What became of a line.
enum class LineWritten { Yes, No, Full };

// Shared by both systems (Log.cpp).
bool logTooFull(std::uintmax_t size, const std::string& line);
std::string cannotMoveLog(const LogFiles& files, const std::string& why);

// One per system.
std::tm logLocalTime(std::time_t when);
// The folder as the log's paths are built on: paths past the system's
// limit open only in their extended form.
std::filesystem::path openableLogFolder(const std::filesystem::path& folder);
// Appends `line`, moving a full log aside first. On No or Full, `problem`
// says why.
LineWritten appendLogLine(const LogFiles& files, const std::string& line, std::string& problem);
// Said once when lines start to be lost.
void reportLogLinesLost(const std::filesystem::path& file, const std::string& problem);

}  // namespace quillon
