#include "support/ChildProcess.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace quillon::e2e {
namespace {

void makePipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
}

}  // namespace

HostProcess::HostProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& environment)
{
    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);

    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (const auto& [key, value] : environment) {
        envStrings.push_back(key + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

HostProcess::~HostProcess()
{
    if (!exitCode_) {
        closeInput();
        if (waitExit(std::chrono::seconds(5)) < 0) {
            // waitExit killed it.
        }
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void HostProcess::send(const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("writing to quillon-host: " + std::string(std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
}

void HostProcess::closeInput()
{
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

void HostProcess::pump(std::chrono::milliseconds wait)
{
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (ready <= 0) {
        return;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        for (;;) {
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? outBuffer_ : stderr_).append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 && i == 0) {
                outClosed_ = true;
            }
            break;
        }
    }
    std::size_t newline;
    while ((newline = outBuffer_.find('\n')) != std::string::npos) {
        lines_.push_back(outBuffer_.substr(0, newline));
        outBuffer_.erase(0, newline + 1);
    }
}

std::optional<std::string> HostProcess::nextLine(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (cursor_ >= lines_.size()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || outClosed_) {
            return std::nullopt;
        }
        pump(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                      std::chrono::milliseconds(100)));
    }
    return lines_[cursor_++];
}

bool HostProcess::expectLine(const std::string& line, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const std::optional<std::string> next = nextLine(std::max(left, std::chrono::milliseconds(0)));
        if (!next) {
            return false;
        }
        if (*next == line) {
            return true;
        }
    }
}

bool HostProcess::waitOutput(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline || outClosed_) {
            return condition();
        }
        pump(std::chrono::milliseconds(50));
    }
    return true;
}

int HostProcess::waitExit(std::chrono::milliseconds limit)
{
    if (exitCode_) {
        return *exitCode_;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pump(std::chrono::milliseconds(20));
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Whatever is still in the pipes.
            while (!outClosed_) {
                const std::size_t before = lines_.size() + outBuffer_.size() + stderr_.size();
                pump(std::chrono::milliseconds(50));
                if (lines_.size() + outBuffer_.size() + stderr_.size() == before) {
                    break;
                }
            }
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return *exitCode_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            exitCode_ = -1;
            return -1;
        }
    }
}

std::string HostProcess::outputText() const
{
    std::string text;
    for (const std::string& line : lines_) {
        text += line + "\n";
    }
    return text + outBuffer_;
}

long HostProcess::cpuMilliseconds() const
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
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

}  // namespace quillon::e2e
