// The pseudo-terminal the host opens as its serial port: the master side the
// emulator reads and writes, raw (every byte 0x00..0xFF passes unchanged,
// nothing is echoed), and a wake-up pipe that lets any thread interrupt the
// emulator's wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace quillon::emu {

class PseudoTerminal {
public:
    using Clock = std::chrono::steady_clock;

    PseudoTerminal() = default;
    ~PseudoTerminal() { close(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Opens a new pty and the wake-up pipe; returns the slave's path. Throws
    // std::system_error when no pty can be had.
    std::string open();
    void close();

    // Any thread: ends the current wait.
    void wake() const;

    ssize_t read(std::uint8_t* buffer, std::size_t limit) const;
    ssize_t write(const std::uint8_t* bytes, std::size_t count) const;
    // Bytes the host has written and the emulator not read yet.
    std::size_t pending() const;
    // No host has the slave open.
    bool hungUp() const;
    // Forgets what was written to a host that has closed its end, also what
    // already waits in the slave's input queue.
    void discardOutput(const std::string& slavePath) const;

    // While no host has the slave open: waits up to `length` or a wake-up.
    void idle(std::chrono::milliseconds length) const;

    struct Ready {
        bool readable = false;
        bool hungUp = false;  // the slave was closed, or the pty failed
    };
    // Waits for a wake-up, the deadline, bytes from the host (`read`) or room
    // to write (`write`); nullopt when the wait itself failed.
    std::optional<Ready> wait(bool read, bool write, std::optional<Clock::time_point> deadline) const;

private:
    void drainWake() const;

    int master_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
};

}  // namespace quillon::emu
