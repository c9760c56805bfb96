// The emulated interface's side of the conversation (the commands and their
// answers are listed in Emulator.h): the DMX-Out and DMX-In universes, the
// two switches, the statistics it answers, a DMX-In flood, and the commands
// that have arrived only in part. Answers go to the line's queue.
//
// Not locked: the emulator calls it under its own mutex.
#pragma once

#include "EmulatorOptions.h"
#include "PacedLine.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace quillon::emu {

class Device {
public:
    using Clock = PacedLine::Clock;
    static constexpr std::size_t UniverseSize = 512;

    Device(EmulatorOptions options, PacedLine& line);

    // Splits the bytes the host wrote into commands and answers each whole
    // one; adds a trace line for each.
    void decode(const std::uint8_t* data, std::size_t size, std::vector<std::string>& traces);
    // A value arriving on DMX-In (channel 1..512).
    void feedDmxIn(int channel, std::uint8_t value);
    // Raw bytes to the host; dropped (and counted) when the queue is full.
    void send(const std::vector<std::uint8_t>& bytes);
    // Keeps a flood's answers topped up; `deadline` is moved up to when to
    // look again.
    void topUpFlood(Clock::time_point now, std::optional<Clock::time_point>& deadline);
    // A freshly powered interface: universes zero, both switches off, DMX-In
    // not seen, nothing to say.
    void powerUp();

    EmulatorOptions options;
    std::array<std::uint8_t, UniverseSize> dmxOut{};
    std::array<std::uint8_t, UniverseSize> dmxIn{};
    bool tx = false;
    bool rx = false;
    EmulatorStats stats;
    // A command of 0x48/0x49 may arrive split over reads; its first bytes wait here.
    std::vector<std::uint8_t> partial;
    // A DMX-In flood: until then, changes go out as fast as the line takes
    // them (while DMX-In is on), topped up a little at a time so the queue
    // stays small whatever the host reads.
    Clock::time_point floodUntil{};

private:
    void send(std::initializer_list<std::uint8_t> bytes) { send(std::vector<std::uint8_t>(bytes)); }
    // Answers one whole command; returns its trace line.
    std::string execute(const std::uint8_t* cmd, std::size_t length);

    PacedLine& line_;
    bool inSeen_ = false;
    int highestIn_ = 0;
    std::uint32_t floodCount_ = 0;
};

}  // namespace quillon::emu
