// What the Linux and the Windows end-to-end tests both check: the commands
// Enable sends, and channel values from the host's script to the wire.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillon::test {

// As the interface emulator traces them.
inline const std::vector<std::string> EnableAllOn = {"cmd 26 nop", "cmd 22 reset", "cmd 44 tx on", "cmd 64 rx on"};
inline const std::vector<std::string> EnableAllOff = {"cmd 26 nop", "cmd 22 reset", "cmd 46 tx off", "cmd 66 rx off"};

// One script line, what the host prints for it and what reaches the wire,
// in this order, after Enable and with the interface's loopback off.
struct ChannelCase {
    std::string line;
    std::string printed;
    std::vector<std::string> wire;
};

inline const std::vector<ChannelCase> ChannelCases = {
    {"set 5 200", "set -> true 200", {"cmd 48 04 c8 set 5 200"}},
    {"set 5 200", "set -> true 200", {}},  // the cache keeps it off the wire
    {"set 256 10", "set -> true 10", {"cmd 48 ff 0a set 256 10"}},
    {"set 257 10", "set -> true 10", {"cmd 49 00 0a set 257 10"}},
    {"set 512 1", "set -> true 1", {"cmd 49 ff 01 set 512 1"}},
    {"set 10 300", "set -> true 255", {"cmd 48 09 ff set 10 255"}},
    {"set 10 -5", "set -> true 0", {"cmd 48 09 00 set 10 0"}},
    // After Enable's Reset the cache knows no value: the first of each
    // channel goes out, 0 included (the emulator holds 0 already).
    {"set 11 0", "set -> true 0", {"cmd 48 0a 00 set 11 0 unchanged"}},
    {"set 11 0", "set -> true 0", {}},
    {"set 0 1", "set -> true 1", {}},
    {"set 513 1", "set -> true 1", {}},
};

// Channel and value the interface holds after the cases.
inline const std::vector<std::pair<int, int>> ChannelCasesUniverse = {{5, 200}, {256, 10}, {257, 10},
                                                                      {512, 1}, {10, 0},   {11, 0}};

}  // namespace quillon::test
