// The diagnostic log. Level 1 is first shown in an information box and then
// logged; levels 2 (trace) and 3 (per-byte trace) are only logged. Every line
// opens, appends to and closes Quillon.log in the plugin's folder, so the file
// is complete whenever the host dies. A line that cannot be written is dropped:
// logging never fails the caller. The first line that cannot be written is
// reported once (standard error; the debugger output on Windows), and again
// only after a line was written in between.
//
// The log is bounded: a line that would take Quillon.log past LogMaxBytes
// first moves it to Quillon.old.log beside it (replacing the one before), and
// the line begins a new Quillon.log. Several processes may log into one
// folder (two hosts, or the 32-bit and 64-bit plugin side by side): only one
// of them moves a full log, under a lock, so the one kept is always a full
// one. When the move fails (the previous log held open by a viewer on
// Windows), that is reported once and lines are dropped rather than let the
// log grow past its bound; the move is tried again every LogMoveRetry. The trace writes a line per byte
// received, which at DMX-In's full rate is about 200 MB a minute; 32 MiB
// keeps the last ten seconds of that, or hours of an ordinary show's trace,
// and the two files together stay small next to anything else on the disk
// and open in any text editor.
//
// Fuzz builds (QUILLON_LOG_TO_MEMORY) format every line the same way but keep
// it in memory: the fuzzers call the log for every byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quillon {

inline constexpr const char* LogTitle = "Brenmark";
inline constexpr const char* LogFileName = "Quillon.log";
inline constexpr const char* PreviousLogFileName = "Quillon.old.log";
inline constexpr std::uintmax_t LogMaxBytes = std::uintmax_t{32} * 1024 * 1024;
inline constexpr std::chrono::milliseconds LogMoveRetry{5000};

void WriteLog(int level, const std::string& message);

// Whether a level-3 line is read by anything: callers that build a per-byte
// or per-value trace line ask first. True whenever lines go to the file.
bool traceWanted();

// Sends every line (without its time stamp) to `sink` instead of the file,
// for a simulation that runs thousands of shows a second; level-1 lines are
// still shown first. `withTrace` false leaves level 3 out, unformatted. An
// empty sink puts the file back.
using LogSink = std::function<void(int level, const std::string& message)>;
void setLogSink(LogSink sink, bool withTrace);

// The size at which the log moves aside; tests set a small one. Returns the
// one it replaces.
std::uintmax_t setLogMaxBytes(std::uintmax_t bytes);
// How long lines are dropped after a full log could not be moved aside,
// before the move is tried again; tests set a short one. Returns the one it
// replaces.
std::chrono::milliseconds setLogMoveRetry(std::chrono::milliseconds interval);

}  // namespace quillon
