// quillon-host as a child process, driven line by line: its standard input
// is a pipe the test writes script lines to, its standard output and error
// are read as they come. Every wait has a deadline; nothing sleeps a fixed
// time to synchronise.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillon::e2e {

inline constexpr std::chrono::seconds WaitLimit{20};

class HostProcess {
public:
    HostProcess(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& environment);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Writes one script line (a newline is added).
    void send(const std::string& line);
    // Ends the script: the host runs what is left and exits.
    void closeInput();

    // Reads on until a line of standard output equals `line`; returns false
    // (with what came) after the limit or at end of output. Lines before it
    // are consumed.
    bool expectLine(const std::string& line, std::chrono::milliseconds limit = WaitLimit);
    // The next line of standard output, or nothing after the limit.
    std::optional<std::string> nextLine(std::chrono::milliseconds limit = WaitLimit);
    // Reads until `condition` over all output so far holds.
    bool waitOutput(const std::function<bool()>& condition, std::chrono::milliseconds limit = WaitLimit);

    // Waits for the exit; the exit code, or -1 after the limit (the process
    // is then killed).
    int waitExit(std::chrono::milliseconds limit = WaitLimit);

    const std::vector<std::string>& lines() const { return lines_; }
    const std::string& errorText() const { return stderr_; }
    std::string outputText() const;
    pid_t pid() const { return pid_; }
    // CPU time used so far (user + system), in milliseconds.
    long cpuMilliseconds() const;

private:
    // Reads whatever is waiting on stdout and stderr, for at most `wait`.
    void pump(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outBuffer_;
    std::string stderr_;
    std::vector<std::string> lines_;
    std::size_t cursor_ = 0;
    bool outClosed_ = false;
    std::optional<int> exitCode_;
};

}  // namespace quillon::e2e
