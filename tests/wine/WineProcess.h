// A program run under Wine (or any child process) with its standard input
// on a pipe and its output read as it comes. Wine's own helper processes
// may inherit the pipes and outlive the program, so the end of output is
// never awaited: the program's exit is, then whatever is left is read.
// Every wait has a deadline.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillon::wine {

inline constexpr std::chrono::seconds WaitLimit{60};

class WineProcess {
public:
    // `stdoutFile`: the output goes to that file instead of a pipe (for
    // programs whose output nobody reads).
    WineProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                const std::optional<std::string>& stdoutFile = std::nullopt);
    ~WineProcess();
    WineProcess(const WineProcess&) = delete;
    WineProcess& operator=(const WineProcess&) = delete;

    void send(const std::string& line);  // adds the newline
    void closeInput();

    // Reads on until a line of standard output equals `line`. Lines before
    // it are consumed.
    bool expectLine(const std::string& line, std::chrono::milliseconds limit = WaitLimit);
    // Reads on until standard error holds `text`.
    bool expectError(const std::string& text, std::chrono::milliseconds limit = WaitLimit);

    // The exit code, or -1 after the limit (the process is then killed).
    int waitExit(std::chrono::milliseconds limit = WaitLimit);

    const std::vector<std::string>& lines() const { return lines_; }
    const std::string& errorText() const { return stderr_; }
    std::string outputText() const;
    pid_t pid() const { return pid_; }

private:
    void pump(std::chrono::milliseconds wait);
    void reap(bool block);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outBuffer_;
    std::string stderr_;
    std::vector<std::string> lines_;
    std::size_t cursor_ = 0;
    std::optional<int> exitCode_;
};

}  // namespace quillon::wine
