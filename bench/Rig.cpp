// What every bench shares: its folder, its way of giving up, its arithmetic.
#include "Rig.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>

namespace quillon::bench {

namespace fs = std::filesystem;

void fail(const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    // Exiting here does not unwind the stack, so destructors of the callers' local objects do not
    // run.
    std::exit(1);
}

BenchFolder::BenchFolder(const std::string& name, const fs::path& pluginFile) : folder_(name)
{
    fs::create_directories(folder_ / "plugin");
    // The folder must exist by now, and the copy throws if the target is already there.
    fs::copy_file(pluginFile, plugin());
    for (const char* owned : {"runtime", "tmp"}) {
        fs::create_directories(folder_ / owned);
        // Replaces the mode outright, so group and other bits left by the umask go.
        fs::permissions(folder_ / owned, fs::perms::owner_all);
    }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    // The index is cut to a whole number: with 10 values, q 0.99 gives 8.91, so index 8, the
    // second largest. Only q = 1 is sure to reach the maximum; a q above 1 could read past the
    // end.
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

std::string spread(const std::vector<double>& ms)
{
    return "p50 " + fixed(quantile(ms, 0.5), 1) + " ms, p99 " + fixed(quantile(ms, 0.99), 1) + " ms, max " +
           fixed(quantile(ms, 1.0), 1) + " ms";
}

std::string fixed(double v, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Whole seconds and microseconds are summed apart: 1.7 s user and 0.6 s system give 1 + 1.3 =
    // 2.3.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKb()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return 0;
    }
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            // atol skips the padding after the six-character label and stops at the unit.
            kb = std::atol(line + 6);
        }
    }
    std::fclose(status);
    return kb;
}

}  // namespace quillon::bench
