// The environment a test gives a host process of its own: home, settings,
// runtime and temporary folders under `root`, the offscreen platform, COM
// links in root/ports, and the sanitizers' options passed on.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace quillon::test {

inline std::map<std::string, std::string> hostEnvironment(const std::filesystem::path& root)
{
    std::map<std::string, std::string> env = {
        {"HOME", root.string()},
        {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_RUNTIME_DIR", (root / "runtime").string()},
        {"TMPDIR", (root / "tmp").string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"QUILLON_PORTS_DIR", (root / "ports").string()},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            env[name] = value;
        }
    }
    return env;
}

}  // namespace quillon::test
