// The host's output: one line per call or event on standard output, flushed
// at once so that a reader on a pipe sees each line as it happens. Lines end
// in a bare line feed on every platform (the streams are binary there).
#pragma once

#include <cstdio>
#include <string>

namespace quillon::host {

inline void printLine(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline void printError(const std::string& line)
{
    std::fprintf(stderr, "quillon-host: %s\n", line.c_str());
    std::fflush(stderr);
}

// The host's exit codes.
constexpr int ExitUsage = 1;   // a wrong command line or another failure of the host itself
constexpr int ExitScript = 2;  // a script line that cannot be parsed
constexpr int ExitPlugin = 3;  // a plugin that cannot be loaded or created

// A wrong command line: the message and where to look.
inline int usageError(const std::string& message)
{
    printError(message);
    std::fputs("(quillon-host --help shows the options)\n", stderr);
    return ExitUsage;
}

}  // namespace quillon::host
