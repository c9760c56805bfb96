// COM<N> entries in the per-user ports folder.
#include "Emulator.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace quillon::emu {

namespace fs = std::filesystem;

namespace {

constexpr int MaxComPort = 255;

// Throws for a number outside 1 to 255, so linking and unlinking both refuse it before they touch
// the folder.
fs::path entryPath(const fs::path& portsDir, int n)
{
    if (n < 1 || n > MaxComPort) {
        throw std::invalid_argument("COM port number out of range 1.." + std::to_string(MaxComPort) + ": " +
                                    std::to_string(n));
    }
    return portsDir / ("COM" + std::to_string(n));
}

}  // namespace

// A variable that is set but empty counts as unset. Without either one the result is
// ./.config/quillon/ports; the folder is not created here.
fs::path defaultPortsDir()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (config && *config) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : ".") / ".config";
    }
    return base / "quillon" / "ports";
}

fs::path linkComPort(const fs::path& portsDir, int n, const std::string& device)
{
    const fs::path link = entryPath(portsDir, n);
    fs::create_directories(portsDir);
    // Made beside the entry and renamed over it, so a reader never finds it missing.
    const fs::path temporary = portsDir / (".COM" + std::to_string(n) + ".new." + std::to_string(::getpid()));
    std::error_code ignored;
    // A leftover with the same process id would make create_symlink fail.
    fs::remove(temporary, ignored);
    fs::create_symlink(device, temporary);
    std::error_code renameError;
    fs::rename(temporary, link, renameError);
    if (renameError) {
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("cannot link " + link.string(), link, renameError);
    }
    return link;
}

// Removes the entry only while it is a symlink to `device`, so one that has since been pointed at
// another device stays. Returns true only if something was removed.
bool unlinkComPort(const fs::path& portsDir, int n, const std::string& device)
{
    const fs::path link = entryPath(portsDir, n);
    std::error_code error;
    // symlink_status does not follow the link, so an entry whose device is already gone is still
    // recognised.
    if (!fs::is_symlink(fs::symlink_status(link, error)) || fs::read_symlink(link, error) != fs::path(device) ||
        error) {
        return false;
    }
    return fs::remove(link, error) && !error;
}

}  // namespace quillon::emu
