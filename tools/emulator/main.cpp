// quillon-emu: a software Quillon interface on a pseudo-terminal.
//
// Prints "device <path>" (and "linked COM<N> -> <path>" with --link) first,
// then one trace line per command received (see Emulator.h), and answers the
// control lines it reads on standard input. Ends on "quit", at the end of
// standard input, or on SIGTERM/SIGINT, removing its COM link.
#include "Emulator.h"

#include <algorithm>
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

// Reads the options, starts the emulator, prints its announcement, then runs a loop that hands
// each line of standard input to the controller and prints the replies. The options are checked in
// full before anything is started, so a bad one exits with nothing to undo. Signals never do
// clean-up themselves: the handler writes a byte to a pipe polled beside standard input, and the
// loop returns to main, which stops the emulator and removes the link. Trace lines and replies go
// through one locked printer, so lines from different threads cannot mix.
std::mutex outputMutex;
// Set while the options are parsed and read once in main, before the emulator exists, so it needs
// no lock. It holds back trace lines only; the announcement and the replies are still printed.
bool quietTrace = false;

// The lock covers the text, the newline and the flush together, so a line comes out whole. The
// flush matters when stdout is a pipe: it is then fully buffered, and a program waiting for the
// device line would otherwise wait until the buffer filled.
void printLine(const std::string& line)
{
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Global because a signal handler is given no context. The handler writes to [1] and the control
// loop polls [0]; both ends must exist before the handlers are installed.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // A signal can land between a failed call and the code that reads its errno, so the handler
    // puts back the value it found. If the pipe is full the byte is lost, but the unread ones
    // already make the other end readable.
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

// The whole text must be a number in range: "12x", an empty text and a leading plus all fail. In
// base 16, "12" and "0x12" both give 18. `out` may have been written even when the result is
// false.
bool parseNumber(const char* text, int base, long min, long max, long& out)
{
    std::string_view view(text);
    // from_chars takes no 0x prefix, so it is removed here. A bare "0x" is left as it is and fails
    // at the x.
    if (base == 16 && view.size() > 2 && view[0] == '0' && (view[1] == 'x' || view[1] == 'X')) {
        view.remove_prefix(2);
    }
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), out, base);
    return ec == std::errc() && end == view.data() + view.size() && out >= min && out <= max;
}

// What the command line asks for.
struct Settings {
    EmulatorOptions options;
    // Empty means no COM link was asked for; main then gives the controller an empty link.
    std::optional<int> linkNumber;
    std::filesystem::path portsDir = defaultPortsDir();
};

// One option: a flag, a text, or a number in [min, max] in `base`.
struct Option {
    enum class Takes { Nothing, Text, Number };
    const char* name;
    Takes takes;
    int base = 10;
    long min = 0;
    long max = 0;
    // A plain function pointer, so the table's lambdas cannot capture. `text` is null for an
    // option that takes nothing, and `number` is 0 unless the option takes a number.
    void (*apply)(Settings&, const char* text, long number);
};

// The ranges are what keep the casts below lossless: a maximum above 255 would let a larger number
// wrap in a uint8_t. Options are applied in the order given, so a repeated one overrides the
// earlier.
const Option Options[] = {
    {"--link", Option::Takes::Number, 10, 1, 255,
     [](Settings& s, const char*, long n) { s.linkNumber = static_cast<int>(n); }},
    {"--ports-dir", Option::Takes::Text, 10, 0, 0, [](Settings& s, const char* text, long) { s.portsDir = text; }},
    {"--version-byte", Option::Takes::Number, 16, 0, 0xFF,
     [](Settings& s, const char*, long n) { s.options.versionByte = static_cast<std::uint8_t>(n); }},
    {"--version-text", Option::Takes::Text, 10, 0, 0,
     [](Settings& s, const char* text, long) { s.options.versionText = text; }},
    {"--frame-rate", Option::Takes::Number, 10, 0, 255,
     [](Settings& s, const char*, long n) { s.options.frameRate = static_cast<std::uint8_t>(n); }},
    {"--start-code", Option::Takes::Number, 10, 0, 255,
     [](Settings& s, const char*, long n) { s.options.startCode = static_cast<std::uint8_t>(n); }},
    {"--paced", Option::Takes::Nothing, 10, 0, 0, [](Settings& s, const char*, long) { s.options.paced = true; }},
    {"--no-loopback", Option::Takes::Nothing, 10, 0, 0,
     [](Settings& s, const char*, long) { s.options.loopback = false; }},
    {"--quiet", Option::Takes::Nothing, 10, 0, 0, [](Settings&, const char*, long) { quietTrace = true; }},
};

// Reads the command line; exits on --help and on a bad option.
Settings parseOptions(int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        }
        const auto option =
            std::find_if(std::begin(Options), std::end(Options), [&](const Option& o) { return arg == o.name; });
        if (option == std::end(Options)) {
            std::fprintf(stderr, "quillon-emu: unknown option %s\n", arg.c_str());
            usage(stderr);
            std::exit(2);
        }
        const char* text = nullptr;
        long number = 0;
        if (option->takes != Option::Takes::Nothing) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quillon-emu: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            // The next word is taken as the value whatever it looks like: "--link --paced" fails
            // as a bad number for --link.
            text = argv[++i];
        }
        if (option->takes == Option::Takes::Number &&
            !parseNumber(text, option->base, option->min, option->max, number)) {
            std::fprintf(stderr, "quillon-emu: bad value for %s: %s\n", arg.c_str(), text);
            std::exit(2);
        }
        option->apply(settings, text, number);
    }
    return settings;
}

// Signals end the emulator through a pipe its loop watches.
bool catchSignals()
{
    // With SIGPIPE ignored, writing to a closed stdout fails with an error instead of ending the
    // process before the link is removed.
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("quillon-emu: pipe2");
        return false;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    return true;
}

void answer(Controller& controller, const std::string& line)
{
    // Each reply takes the print lock separately, so a trace line may fall between two replies to
    // one control line.
    for (const auto& reply : controller.execute(line)) {
        printLine(reply);
    }
}

// Answers the control lines on standard input until quit, the end of the
// input or a signal.
void runControlLines(Controller& controller)
{
    // Holds the bytes after the last newline, so a line split over two reads is put together
    // before it is executed.
    std::string pending;
    char buffer[4096];
    while (!controller.quitRequested()) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            // The interrupting handler has already written its byte, so the next poll returns at
            // once and sees it.
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before standard input, so control lines that arrive together with a signal are
        // not executed.
        if (fds[1].revents & POLLIN) {
            return;
        }
        // A closed pipe may report only POLLHUP; reading then returns 0 and ends the loop below.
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
                answer(controller, pending);
            }
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        // Asked again before each line: for "quit" and "stats" arriving in one read, the second is
        // not executed.
        while (!controller.quitRequested() && (newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            answer(controller, line);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings = parseOptions(argc, argv);
    if (!quietTrace) {
        settings.options.trace = printLine;
    }
    // Done before the emulator is built, so a signal during start-up waits in the pipe until the
    // control loop's first poll.
    if (!catchSignals()) {
        return 1;
    }

    Emulator emulator(settings.options);
    std::optional<ComLink> link;
    if (settings.linkNumber) {
        link = ComLink{settings.portsDir, *settings.linkNumber};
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

    // Quit, end of input, a signal and a failed poll all return here, so the shutdown is written
    // once.
    runControlLines(controller);

    emulator.stop();
    controller.removeLink();
    return 0;
}
