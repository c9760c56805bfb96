// The host's end of the emulator's pty, opened as a serial port would be:
// by path, raw, non-blocking. Reads wait with a deadline, never a fixed sleep.
#pragma once

#include "support/Eventually.h"
#include "support/Text.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quillon::emu::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::chrono::seconds WaitLimit{10};

class HostPort {
public:
    HostPort() = default;
    explicit HostPort(const std::string& path) { open(path); }
    ~HostPort() { close(); }
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    // Throws std::system_error when the path cannot be opened. `makeRaw`
    // false leaves the line settings as the pty has them.
    void open(const std::string& path, bool makeRaw = true);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void write(const Bytes& bytes);
    // Reads until `count` bytes have come or the limit passes; returns what came.
    Bytes read(std::size_t count, std::chrono::milliseconds limit = WaitLimit);
    // True once the far end has gone (hang-up, end of file or EIO), within the limit.
    bool waitHangUp(std::chrono::milliseconds limit = WaitLimit);

private:
    int fd_ = -1;
};

using quillon::test::eventually;

// Hex text of bytes, "a6 c8 fe", for readable failure messages.
using quillon::test::hex;

}  // namespace quillon::emu::test
