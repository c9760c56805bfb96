// What every bench against the built plugin file shares: its folder (a copy
// of the plugin, the host's folders and the ports folder, removed at the
// end), how it gives up, and the arithmetic of its figures.
#pragma once

#include "support/TempFolder.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quillon::bench {

using Clock = std::chrono::steady_clock;

// "<program>: <why>" on standard error, and exit code 1.
[[noreturn]] void fail(const std::string& why);

// A temporary folder holding plugin/Quillon.so (a copy of `pluginFile`),
// the runtime and temporary folders a host process needs (owner only) and,
// once a port is linked, ports/.
class BenchFolder {
public:
    BenchFolder(const std::string& name, const std::filesystem::path& pluginFile);

    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path plugin() const { return folder_ / "plugin" / "Quillon.so"; }
    std::filesystem::path log() const { return folder_ / "plugin" / "Quillon.log"; }
    std::filesystem::path ports() const { return folder_ / "ports"; }

private:
    test::TempFolder folder_;
};

double seconds(Clock::duration d);
double msBetween(Clock::time_point from, Clock::time_point to);

// The value at quantile q (0..1) of `v`, the lower one between two; 0 when
// empty.
double quantile(std::vector<double> v, double q);
// "p50 1.2 ms, p99 3.4 ms, max 5.6 ms"
std::string spread(const std::vector<double>& ms);
// `v` with `digits` decimals.
std::string fixed(double v, int digits);

// This process's CPU time (user and system) so far, in seconds.
double processCpuSeconds();
// This process's resident memory now (VmRSS), in kB; 0 when unknown.
long residentKb();

}  // namespace quillon::bench
