// A program run as a child process and driven line by line: its standard
// input is a pipe the test writes lines to, its standard output and error
// are read as they come. Every wait has a deadline; nothing sleeps a fixed
// time to synchronise.
//
// The end of the output is where the output closes or the program exits,
// whichever comes first: helpers a program starts (Wine's, for one) may
// inherit the pipes and outlive it, so once the program has exited, what it
// left in the pipes is read and nothing more is awaited.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillon::test {

struct ChildOptions {
    // How long a wait lasts when the call gives no limit of its own.
    std::chrono::milliseconds waitLimit{std::chrono::seconds(20)};
    // How long the destructor lets the program finish its input before it
    // kills it.
    std::chrono::milliseconds quitLimit{std::chrono::seconds(5)};
    // Standard output and error are appended to this file instead (for
    // programs whose output nobody reads).
    std::optional<std::string> outputFile;
};

// This process's environment, to pass on with changes.
std::map<std::string, std::string> currentEnvironment();

// SIGINT and SIGHUP ignored by this process while the object lives, as under
// nohup or in a background job: a child started meanwhile inherits that.
class HangupAndInterruptIgnored {
public:
    HangupAndInterruptIgnored();
    ~HangupAndInterruptIgnored();
    HangupAndInterruptIgnored(const HangupAndInterruptIgnored&) = delete;
    HangupAndInterruptIgnored& operator=(const HangupAndInterruptIgnored&) = delete;

private:
    struct Before;
    std::unique_ptr<Before> before_;
};

class ChildProcess {
public:
    // Nothing: the process's own wait limit.
    using Limit = std::optional<std::chrono::milliseconds>;

    // argv[0] is the program: a path, or a name looked up on PATH.
    ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
                 ChildOptions options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes one line (the newline is added); nothing once the input is closed.
    void send(const std::string& line);
    // Ends the input: a scripted program runs what is left and exits.
    void closeInput();

    // Reads on until a line of standard output equals `line`; lines before
    // it are consumed. False at the end of the output or after the limit.
    bool expectLine(const std::string& line, Limit limit = {});
    // The next line of standard output, or nothing (end of output, limit).
    std::optional<std::string> nextLine(Limit limit = {});
    // Reads until `condition` over the output so far holds.
    bool waitOutput(const std::function<bool()>& condition, Limit limit = {});
    // Reads until standard error holds `text`.
    bool expectError(const std::string& text, Limit limit = {});
    // True when no more output will come; reads what is left first.
    bool outputEnded();
    // Hands standard output over: the caller reads it from now on (a thread
    // of its own that notes when each line came, say) and closes it. The
    // descriptor blocks on reads; lines read before stay in lines(), and no
    // call here waits for output after this. -1 when it has ended or was
    // handed over already.
    int takeOutput();

    // Waits for the exit: the exit code (128 + signal when killed by one), or
    // -1 after the limit, when the process is killed.
    int waitExit(Limit limit = {});

    // Standard output's lines so far, without their line ends ("\n", "\r\n").
    const std::vector<std::string>& lines() const { return lines_; }
    const std::string& errorText() const { return stderr_; }
    std::string outputText() const;
    pid_t pid() const { return pid_; }
    // CPU time used so far (user + system), in milliseconds.
    long cpuMilliseconds() const;

private:
    using Clock = std::chrono::steady_clock;

    Clock::time_point deadline(Limit limit) const;
    // Reads whatever is waiting on stdout and stderr, waiting at most `wait`
    // for something to come.
    void pump(std::chrono::milliseconds wait);
    // Notes the exit, if there was one (`block`: waits for it).
    void reap(bool block);

    ChildOptions options_;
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

}  // namespace quillon::test
