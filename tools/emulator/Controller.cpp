// The text control lines of quillon-emu.
#include "Emulator.h"

#include "link/Protocol.h"

#include <charconv>
#include <sstream>

namespace quillon::emu {

namespace {

std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// The rest of `line` after its first `count` words, spaces inside kept.
std::string_view rest(std::string_view line, std::size_t count)
{
    std::size_t i = 0;
    for (std::size_t w = 0; w < count; ++w) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    return line.substr(i);
}

bool parseInt(std::string_view text, int base, long min, long max, long& out)
{
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return false;
    }
    out = value;
    return true;
}

bool parseOnOff(std::string_view text, bool& out)
{
    if (text == "on") {
        out = true;
    } else if (text == "off") {
        out = false;
    } else {
        return false;
    }
    return true;
}

bool parseHexBytes(const std::vector<std::string_view>& tokens, std::size_t from, std::vector<std::uint8_t>& out)
{
    for (std::size_t t = from; t < tokens.size(); ++t) {
        std::string_view token = tokens[t];
        if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
            token.remove_prefix(2);
        }
        if (token.empty() || token.size() % 2 != 0) {
            return false;
        }
        for (std::size_t i = 0; i < token.size(); i += 2) {
            long value = 0;
            if (!parseInt(token.substr(i, 2), 16, 0, 0xFF, value)) {
                return false;
            }
            out.push_back(static_cast<std::uint8_t>(value));
        }
    }
    return !out.empty();
}

std::string hex2(unsigned value)
{
    const char* digits = "0123456789abcdef";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

}  // namespace

const std::vector<std::string>& Controller::helpLines()
{
    static const std::vector<std::string> lines = {
        "dmxin CH VAL: a value (0-255) arrives on DMX-In channel CH (1-512)",
        "flood SECONDS: DMX-In changes as fast as the line carries them (with pace on), for that long",
        "loopback on|off: every DMX-Out change comes back on DMX-In (on at the start)",
        "pace on|off: carry at most 11520 bytes a second each way, as the 115200-baud line does",
        "inject HEX...: raw bytes to the host, e.g. inject fe 04 c8",
        "error framing|overflow: the interface reports a DMX-In error (0xFC / 0xFA)",
        "version BYTE TEXT: the version answer, e.g. version 12 Rev B (1.2 - Rev B)",
        "framerate N: the DMX-In frame rate answered (0-255)",
        "startcode N: the DMX-In start code answered (0-255)",
        "universe: the 512 DMX-Out values the interface holds",
        "stats: commands, channel sets, bytes each way, dropped bytes, closes, tx and rx",
        "unplug: the cable is pulled (the host's port fails); plug: a fresh interface on a new device",
        "quit: ends the emulator",
        "help: this list",
    };
    return lines;
}

Controller::Controller(Emulator& emulator, std::optional<ComLink> link) : emulator_(emulator), link_(std::move(link)) {}

Controller::~Controller()
{
    try {
        removeLink();
    } catch (const std::exception&) {
        // A folder that cannot be read any more: nothing left to remove.
    }
}

std::vector<std::string> Controller::announceDevice(const std::string& device)
{
    std::vector<std::string> lines{"device " + device};
    if (link_) {
        linkComPort(link_->portsDir, link_->number, device);
        linkedDevice_ = device;
        lines.push_back("linked COM" + std::to_string(link_->number) + " -> " + device);
    }
    return lines;
}

void Controller::removeLink()
{
    if (link_ && !linkedDevice_.empty()) {
        unlinkComPort(link_->portsDir, link_->number, linkedDevice_);
    }
    linkedDevice_.clear();
}

std::vector<std::string> Controller::execute(std::string_view line)
{
    try {
        return dispatch(line);
    } catch (const std::exception& error) {
        return {"error: " + std::string(error.what())};
    }
}

std::vector<std::string> Controller::dispatch(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    const auto tokens = words(line);
    if (tokens.empty() || tokens[0].front() == '#') {
        return {};
    }
    const std::string_view command = tokens[0];
    const auto fail = [&](const std::string& reason) {
        return std::vector<std::string>{"error: " + reason + ": " + std::string(line)};
    };
    const auto ok = [&] { return std::vector<std::string>{"ok " + std::string(rest(line, 0))}; };

    if (command == "dmxin") {
        long channel = 0;
        long value = 0;
        if (tokens.size() != 3 || !parseInt(tokens[1], 10, 1, 512, channel) ||
            !parseInt(tokens[2], 10, 0, 255, value)) {
            return fail("usage dmxin CHANNEL(1-512) VALUE(0-255)");
        }
        emulator_.setDmxIn(static_cast<int>(channel), static_cast<std::uint8_t>(value));
        return {"ok dmxin " + std::to_string(channel) + ' ' + std::to_string(value)};
    }
    if (command == "flood") {
        long seconds = 0;
        if (tokens.size() != 2 || !parseInt(tokens[1], 10, 0, 3600, seconds)) {
            return fail("usage flood SECONDS(0-3600)");
        }
        emulator_.flood(std::chrono::seconds(seconds));
        return {"ok flood " + std::to_string(seconds)};
    }
    if (command == "loopback" || command == "pace") {
        bool on = false;
        if (tokens.size() != 2 || !parseOnOff(tokens[1], on)) {
            return fail("usage " + std::string(command) + " on|off");
        }
        if (command == "loopback") {
            emulator_.setLoopback(on);
        } else {
            emulator_.setPaced(on);
        }
        return ok();
    }
    if (command == "inject") {
        std::vector<std::uint8_t> bytes;
        if (!parseHexBytes(tokens, 1, bytes)) {
            return fail("usage inject HEX... (pairs of hex digits)");
        }
        const auto count = bytes.size();
        emulator_.inject(std::move(bytes));
        return {"ok inject " + std::to_string(count)};
    }
    if (command == "error") {
        if (tokens.size() == 2 && tokens[1] == "framing") {
            emulator_.inject({msg::FramingError});
        } else if (tokens.size() == 2 && tokens[1] == "overflow") {
            emulator_.inject({msg::OverflowError});
        } else {
            return fail("usage error framing|overflow");
        }
        return ok();
    }
    if (command == "version") {
        long versionByte = 0;
        if (tokens.size() < 2 || !parseInt(tokens[1], 16, 0, 0xFF, versionByte)) {
            return fail("usage version BYTE(hex) TEXT");
        }
        const std::string text(rest(line, 2));
        emulator_.setVersion(static_cast<std::uint8_t>(versionByte), text);
        return {"ok version " + hex2(static_cast<unsigned>(versionByte)) + (text.empty() ? "" : " " + text)};
    }
    if (command == "framerate" || command == "startcode") {
        long value = 0;
        if (tokens.size() != 2 || !parseInt(tokens[1], 10, 0, 255, value)) {
            return fail("usage " + std::string(command) + " VALUE(0-255)");
        }
        if (command == "framerate") {
            emulator_.setFrameRate(static_cast<std::uint8_t>(value));
        } else {
            emulator_.setStartCode(static_cast<std::uint8_t>(value));
        }
        return {"ok " + std::string(command) + ' ' + std::to_string(value)};
    }
    if (command == "universe") {
        std::string out = "universe";
        for (const auto value : emulator_.universe()) {
            out += ' ' + std::to_string(value);
        }
        return {out};
    }
    if (command == "stats") {
        const auto s = emulator_.stats();
        std::ostringstream out;
        out << "stats commands " << s.commands << " sets " << s.channelSets << " in " << s.bytesIn << " out "
            << s.bytesOut << " dropped " << s.bytesDropped << " closes " << s.hostCloses << " tx "
            << (emulator_.txEnabled() ? "on" : "off") << " rx " << (emulator_.rxEnabled() ? "on" : "off");
        return {out.str()};
    }
    if (command == "unplug") {
        removeLink();
        emulator_.unplug();
        return {"ok unplug"};
    }
    if (command == "plug") {
        return announceDevice(emulator_.plug());
    }
    if (command == "help") {
        return helpLines();
    }
    if (command == "quit") {
        quit_ = true;
        return {"ok quit"};
    }
    return fail("unknown command");
}

}  // namespace quillon::emu
