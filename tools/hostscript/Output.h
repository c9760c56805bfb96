// The host's output: one line per call or event on standard output, flushed
// at once so that a reader on a pipe sees each line as it happens. Lines end
// in a bare line feed on every platform (the streams are binary there).
// Control characters and bytes that are not UTF-8 (in an error text from the
// plugin, a script line, a file name) are shown as \n, \r, \t or \xHH, so a
// line is always one whole line of text.
#pragma once

#include <cstdio>
#include <string>

namespace quillon::host {

std::string escapeControls(const std::string& text);

inline void printLine(const std::string& line)
{
    const std::string text = escapeControls(line);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline void printError(const std::string& line)
{
    const std::string text = "quillon-host: " + escapeControls(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The host's exit codes.
constexpr int ExitUsage = 1;    // a wrong command line or another failure of the host itself
constexpr int ExitScript = 2;   // a script line that cannot be parsed
constexpr int ExitPlugin = 3;   // a plugin that cannot be loaded or created
constexpr int ExitTimeout = 4;  // the script ran to its end, but an await (or dialog close) timed out

// A wrong command line: the message and where to look.
inline int usageError(const std::string& message)
{
    printError(message);
    std::fputs("(quillon-host --help shows the options)\n", stderr);
    return ExitUsage;
}

}  // namespace quillon::host
