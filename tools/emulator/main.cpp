// quillon-emu: a software Quillon interface on a pseudo-terminal.
//
// Prints "device <path>" (and "linked COM<N> -> <path>" with --link) first,
// then one trace line per command received (see Emulator.h), and answers the
// control lines it reads on standard input. Ends on "quit", at the end of
// standard input, or on SIGTERM/SIGINT, removing its COM link.
#include "Emulator.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace quillon::emu;

namespace {

std::mutex outputMutex;
bool quietTrace = false;

void printLine(const std::string& line)
{
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const int saved = errno;
    const char b = 0;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
    errno = saved;
}

void usage(std::FILE* to)
{
    std::fputs("usage: quillon-emu [options]\n"
               "  --link N            link the device as COM<N> in the ports folder\n"
               "  --ports-dir DIR     ports folder (default ${XDG_CONFIG_HOME:-$HOME/.config}/quillon/ports)\n"
               "  --version-byte X    version byte in hex (12 = version 1.2)\n"
               "  --version-text T    version text\n"
               "  --frame-rate N      DMX-In frame rate answered (default 44)\n"
               "  --start-code N      DMX-In start code answered (default 0)\n"
               "  --paced             carry at most 11520 bytes a second each way (115200 baud)\n"
               "  --no-loopback       do not loop DMX-Out changes back to DMX-In\n"
               "  --quiet             no trace lines\n"
               "Control lines on standard input: dmxin CH VAL, loopback on|off, pace on|off,\n"
               "inject HEX..., error framing|overflow, version BYTE TEXT, framerate N,\n"
               "startcode N, universe, stats, unplug, plug, quit, help.\n",
               to);
}

bool parseNumber(const char* text, int base, long min, long max, long& out)
{
    std::string_view view(text);
    if (base == 16 && view.size() > 2 && view[0] == '0' && (view[1] == 'x' || view[1] == 'X')) {
        view.remove_prefix(2);
    }
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), out, base);
    return ec == std::errc() && end == view.data() + view.size() && out >= min && out <= max;
}

}  // namespace

int main(int argc, char** argv)
{
    EmulatorOptions options;
    std::optional<int> linkNumber;
    std::filesystem::path portsDir = defaultPortsDir();

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quillon-emu: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        const auto number = [&](int base, long min, long max) {
            const char* text = value();
            long n = 0;
            if (!parseNumber(text, base, min, max, n)) {
                std::fprintf(stderr, "quillon-emu: bad value for %s: %s\n", arg.c_str(), text);
                std::exit(2);
            }
            return n;
        };
        if (arg == "--link") {
            linkNumber = static_cast<int>(number(10, 1, 255));
        } else if (arg == "--ports-dir") {
            portsDir = value();
        } else if (arg == "--version-byte") {
            options.versionByte = static_cast<std::uint8_t>(number(16, 0, 0xFF));
        } else if (arg == "--version-text") {
            options.versionText = value();
        } else if (arg == "--frame-rate") {
            options.frameRate = static_cast<std::uint8_t>(number(10, 0, 255));
        } else if (arg == "--start-code") {
            options.startCode = static_cast<std::uint8_t>(number(10, 0, 255));
        } else if (arg == "--paced") {
            options.paced = true;
        } else if (arg == "--no-loopback") {
            options.loopback = false;
        } else if (arg == "--quiet") {
            quietTrace = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "quillon-emu: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (!quietTrace) {
        options.trace = printLine;
    }

    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("quillon-emu: pipe2");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);

    Emulator emulator(options);
    std::optional<ComLink> link;
    if (linkNumber) {
        link = ComLink{portsDir, *linkNumber};
    }
    Controller controller(emulator, link);

    try {
        for (const auto& line : controller.announceDevice(emulator.start())) {
            printLine(line);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillon-emu: %s\n", error.what());
        controller.removeLink();
        return 1;
    }

    std::string pending;
    char buffer[4096];
    while (!controller.quitRequested()) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents & POLLIN) {
            break;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            // End of input: a last line without a newline still counts.
            if (!pending.empty()) {
                for (const auto& reply : controller.execute(pending)) {
                    printLine(reply);
                }
            }
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while (!controller.quitRequested() && (newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            for (const auto& reply : controller.execute(line)) {
                printLine(reply);
            }
        }
    }

    emulator.stop();
    controller.removeLink();
    return 0;
}
