// A child process driven line by line: started through pipes, read as its output comes, reaped.
#include "support/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with pipes on its standard streams and lets a test write lines to it and wait
// for what it prints. Each wait loops over two steps, reading what both output pipes hold and
// checking without blocking whether the child has exited, until its condition, the end of the
// output or a deadline. Lines read pile up in one list, and a shared cursor marks how far the
// line-reading calls have consumed it. The exit code is stored once, and its presence tells the
// later calls that the pid is no longer theirs to wait for or kill.
extern char** environ;

namespace quillon::test {
namespace {

void makePipe(int fds[2])
{
    // Close-on-exec keeps the original pipe ends out of the program. The copies dup2 makes on 0, 1
    // and 2 lack the flag and survive. Without it the child would hold the write end of its own
    // input and never see that input end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
}

// The pointers refer to the strings' own buffers, so the strings must stay alive and unchanged
// until the exec. The closing null is how execvpe finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

}  // namespace

struct HangupAndInterruptIgnored::Before {
    struct sigaction interrupt {};
    struct sigaction hangup {};
};

HangupAndInterruptIgnored::HangupAndInterruptIgnored() : before_(std::make_unique<Before>())
{
    // An ignored signal stays ignored across exec, whereas a handler would be reset to the
    // default.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &before_->interrupt);
    ::sigaction(SIGHUP, &ignore, &before_->hangup);
}

HangupAndInterruptIgnored::~HangupAndInterruptIgnored()
{
    ::sigaction(SIGINT, &before_->interrupt, nullptr);
    ::sigaction(SIGHUP, &before_->hangup, nullptr);
}

std::map<std::string, std::string> currentEnvironment()
{
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Split at the first '=' only, since values may hold more: "A=b=c" gives "A" and "b=c".
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    return env;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
                           ChildOptions options)
    : options_(std::move(options))
{
    if (argv.empty()) {
        throw std::invalid_argument("ChildProcess: no program");
    }
    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);

    std::vector<std::string> envStrings;
    for (const auto& [key, value] : environment) {
        envStrings.push_back(key + "=" + value);
    }
    const std::vector<char*> args = pointers(argv);
    const std::vector<char*> envp = pointers(envStrings);
    // Opened before the fork: the child only duplicates descriptors.
    int outputFile = -1;
    if (options_.outputFile) {
        outputFile = ::open(options_.outputFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (outputFile < 0) {
            throw std::runtime_error("open " + *options_.outputFile + ": " + std::strerror(errno));
        }
    }

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    // The argument arrays were built before the fork, so the child only makes system calls here.
    // _exit leaves the parent's exit handlers and unflushed stdio buffers alone; 127 is the
    // shell's code for a command that was not found.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(outputFile >= 0 ? outputFile : out[1], 1);
        ::dup2(outputFile >= 0 ? outputFile : err[1], 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (outputFile >= 0) {
        ::close(outputFile);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its copies of the child's ends, or a read would never report the end
    // of the output. With an output file nobody holds the write ends after the exec, so the output
    // counts as ended from the start.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::fcntl(in_, F_SETFL, O_NONBLOCK);
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess()
{
    // Once the exit is known the pid may belong to another process, so nothing is waited for or
    // killed then.
    if (!exitCode_) {
        closeInput();
        waitExit(options_.quitLimit);
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void ChildProcess::send(const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size() && in_ >= 0) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The program is not reading its input, perhaps because it waits
            // to write output nobody reads yet: take its output in, then wait
            // a moment for room. A blocking write here would wait for a
            // program that waits for us.
            pump(std::chrono::milliseconds(0));
            pollfd room = {in_, POLLOUT, 0};
            ::poll(&room, 1, 20);
        } else if (errno != EINTR) {
            throw std::runtime_error("writing to the program: " + std::string(std::strerror(errno)));
        }
    }
}

void ChildProcess::closeInput()
{
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

ChildProcess::Clock::time_point ChildProcess::deadline(Limit limit) const
{
    return Clock::now() + limit.value_or(options_.waitLimit);
}

void ChildProcess::pump(std::chrono::milliseconds wait)
{
    // A closed pipe is left out (poll ignores negative descriptors), so a
    // closed output does not turn the wait into a busy loop.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    // A negative timeout would make poll wait forever, hence the floor of 0. A timeout or an
    // interrupted poll just returns, as the callers loop on their own deadlines.
    if (::poll(fds, 2, static_cast<int>(std::max(wait.count(), std::chrono::milliseconds::rep(0)))) <= 0) {
        return;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        for (;;) {
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? outBuffer_ : stderr_).append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // Zero means every writer has closed and all data was read. The -1 takes the pipe out
            // of later polls and, for standard output, marks its end.
            if (n == 0) {
                ::close(fds[i].fd);
                (i == 0 ? out_ : err_) = -1;
            }
            break;
        }
    }
    std::size_t newline = 0;
    // Only complete lines move on: "ab\r\ncd" yields "ab" and leaves "cd" waiting for its newline.
    while ((newline = outBuffer_.find('\n')) != std::string::npos) {
        std::string line = outBuffer_.substr(0, newline);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines_.push_back(std::move(line));
        outBuffer_.erase(0, newline + 1);
    }
}

void ChildProcess::reap(bool block)
{
    if (exitCode_) {
        return;
    }
    int status = 0;
    // With WNOHANG the result is 0 while the child runs, and nothing is stored. A child killed by
    // SIGKILL (9) gives 137.
    if (::waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

bool ChildProcess::outputEnded()
{
    if (out_ < 0) {
        return true;
    }
    // The exit is looked for before the last read; in the other order, output written between the
    // two would be missed.
    reap(false);
    if (!exitCode_) {
        return false;
    }
    // All it wrote is in the pipes by now.
    pump(std::chrono::milliseconds(0));
    return true;
}

int ChildProcess::takeOutput()
{
    const int fd = out_;
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // From here on the output counts as ended for this object, so its destructor leaves the
        // descriptor to the caller.
        out_ = -1;
    }
    return fd;
}

std::optional<std::string> ChildProcess::nextLine(Limit limit)
{
    const auto end = deadline(limit);
    while (cursor_ >= lines_.size()) {
        if (outputEnded()) {
            // The check for the end may itself have read the last lines, so they are handed out
            // before the end is reported.
            if (cursor_ < lines_.size()) {
                break;
            }
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // Short slices let the loop notice an exit even when a helper keeps the pipe open and
        // silent.
        pump(std::min(left, std::chrono::milliseconds(20)));
    }
    return lines_[cursor_++];
}

bool ChildProcess::expectLine(const std::string& line, Limit limit)
{
    const auto end = deadline(limit);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // At a limit of 0, lines already read are still compared, without waiting for more.
        const std::optional<std::string> next = nextLine(std::max(left, std::chrono::milliseconds(0)));
        if (!next) {
            return false;
        }
        if (*next == line) {
            return true;
        }
    }
}

bool ChildProcess::waitOutput(const std::function<bool()>& condition, Limit limit)
{
    const auto end = deadline(limit);
    while (!condition()) {
        if (outputEnded() || Clock::now() >= end) {
            // Asked again because outputEnded may just have read the piece that was awaited.
            return condition();
        }
        pump(std::chrono::milliseconds(20));
    }
    return true;
}

bool ChildProcess::expectError(const std::string& text, Limit limit)
{
    // The search covers all error text so far and consumes nothing, so text that came earlier
    // matches at once.
    return waitOutput([&] { return stderr_.find(text) != std::string::npos; }, limit);
}

int ChildProcess::waitExit(Limit limit)
{
    const auto end = deadline(limit);
    for (;;) {
        reap(false);
        if (exitCode_) {
            pump(std::chrono::milliseconds(0));
            return *exitCode_;
        }
        if (Clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            reap(true);
            pump(std::chrono::milliseconds(0));
            // Replaces the 137 that reap stored, so later calls also report the timeout as -1.
            exitCode_ = -1;
            return -1;
        }
        // Reading while waiting keeps the child from blocking on a full pipe and never reaching
        // its exit.
        pump(std::chrono::milliseconds(20));
    }
}

std::string ChildProcess::outputText() const
{
    std::string text;
    for (const std::string& line : lines_) {
        text += line + "\n";
    }
    return text + outBuffer_;
}

long ChildProcess::cpuMilliseconds() const
{
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the command name, which is in parentheses.
    const std::size_t close = content.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(content.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // The text after ") " starts at field 3, the state; user and system time are fields 14 and 15.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    // Clock ticks to milliseconds: at 100 ticks a second, 30 + 20 ticks give 500.
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

}  // namespace quillon::test
