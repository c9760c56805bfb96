/*
 * Runs a child process on three pipes and follows it without a reader thread. Output is taken in
 * by pump alone, which splits standard output into lines and keeps standard error as one text. The
 * waiting methods alternate reap, which records the exit code once, with short pumps until they
 * have their answer, the program has ended or the deadline passes. So output gathers only while
 * one of them runs.
 */
#include "WineProcess.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace quillon::wine {
namespace {

void makePipe(int fds[2])
{
    // Without O_CLOEXEC the child would keep the write end of its own input and never see it end
    // after closeInput. The dup2 copies on 0, 1 and 2 don't carry the flag, so they survive the
    // exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
}

using Clock = std::chrono::steady_clock;

}  // namespace

WineProcess::WineProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
                         const std::optional<std::string>& stdoutFile)
{
    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (std::string& a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (const auto& [key, value] : environment) {
        envStrings.push_back(key + "=" + value);
    }
    // Pointers are taken only once envStrings is complete: a growing vector moves its strings and
    // would leave them dangling.
    std::vector<char*> envp;
    for (std::string& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    // A failed exec ends the child with 127, which waitExit then returns like any exit code.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        if (stdoutFile) {
            const int fd = ::open(stdoutFile->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        } else {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The output ends become non-blocking so that pump can read until nothing is left; the input
    // end still blocks, so send waits while the pipe is full.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

WineProcess::~WineProcess()
{
    // Closing the input first lets a program that reads to its end finish by itself before the
    // kill.
    if (!exitCode_) {
        closeInput();
        waitExit(std::chrono::seconds(10));
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void WineProcess::send(const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t done = 0;
    // A write may take only part of the text. After closeInput the line is dropped.
    while (done < text.size() && in_ >= 0) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("writing to the program: " + std::string(std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
}

void WineProcess::closeInput()
{
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

void WineProcess::pump(std::chrono::milliseconds wait)
{
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
        return;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        for (;;) {
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            if (i == 0) {
                outBuffer_.append(buffer, static_cast<std::size_t>(n));
                std::size_t newline = 0;
                // "a\r\nb" yields the line "a" and leaves "b" until its newline arrives.
                while ((newline = outBuffer_.find('\n')) != std::string::npos) {
                    std::string line = outBuffer_.substr(0, newline);
                    if (!line.empty() && line.back() == '\r') {
                        line.pop_back();
                    }
                    lines_.push_back(std::move(line));
                    outBuffer_.erase(0, newline + 1);
                }
            } else {
                stderr_.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
}

void WineProcess::reap(bool block)
{
    if (exitCode_) {
        return;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done == pid_) {
        // Death by signal counts from 128: SIGKILL (9) gives 137.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

bool WineProcess::expectLine(const std::string& line, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The cursor outlasts the call, so a line is matched at most once, while lines_ keeps it
        // for outputText.
        while (cursor_ < lines_.size()) {
            if (lines_[cursor_++] == line) {
                return true;
            }
        }
        // The exit is checked before the last pump, so whatever the program wrote before ending is
        // still read and compared.
        reap(false);
        if (exitCode_) {
            pump(std::chrono::milliseconds(0));
            if (cursor_ == lines_.size()) {
                return false;
            }
            continue;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        pump(std::chrono::milliseconds(20));
    }
}

bool WineProcess::expectError(const std::string& text, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    // Searches everything received so far, so text that came before the call also counts.
    while (stderr_.find(text) == std::string::npos) {
        reap(false);
        if (exitCode_ || Clock::now() >= deadline) {
            pump(std::chrono::milliseconds(0));
            return stderr_.find(text) != std::string::npos;
        }
        pump(std::chrono::milliseconds(20));
    }
    return true;
}

int WineProcess::waitExit(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!exitCode_) {
        reap(false);
        if (exitCode_) {
            break;
        }
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            // Blocks until the killed process is reaped, leaving no zombie.
            reap(true);
            pump(std::chrono::milliseconds(0));
            return -1;
        }
        pump(std::chrono::milliseconds(20));
    }
    pump(std::chrono::milliseconds(0));
    return *exitCode_;
}

std::string WineProcess::outputText() const
{
    std::string text;
    for (const std::string& line : lines_) {
        text += line + "\n";
    }
    // Adds the unfinished last line, which expectLine never sees.
    return text + outBuffer_;
}

}  // namespace quillon::wine
