// The host's output: one line per call or event on standard output, flushed
// at once so that a reader on a pipe sees each line as it happens. Lines end
// in a bare line feed, as on the other platforms (the streams are binary).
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

}  // namespace quillon::host
