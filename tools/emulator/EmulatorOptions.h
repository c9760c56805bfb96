// What an emulated interface is set up with, and what it counts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quillon::emu {

// 115200 baud with 8N1 framing: ten bit times per byte.
inline constexpr int PacedBytesPerSecond = 11520;

struct EmulatorOptions {
    std::uint8_t versionByte = 0x12;  // high nibble major, low nibble minor
    std::string versionText = "Quillon Emulator";
    bool loopback = true;
    bool paced = false;
    std::uint8_t frameRate = 44;
    std::uint8_t startCode = 0;
    std::function<void(const std::string&)> trace;
};

struct EmulatorStats {
    std::uint64_t commands = 0;      // commands parsed, unknown ones included
    std::uint64_t channelSets = 0;   // 0x48/0x49 commands, unchanged values included
    std::uint64_t bytesIn = 0;       // read from the host
    std::uint64_t bytesOut = 0;      // written to the host
    std::uint64_t bytesDropped = 0;  // answers lost to a closed port or a full queue
    std::uint64_t hostCloses = 0;    // times the host was seen closing the port
};

}  // namespace quillon::emu
