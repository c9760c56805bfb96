// The text control lines of quillon-emu: one table, a line's first word
// picks its entry, and the entry's order is the order of `help`.
#include "Emulator.h"

#include "link/Protocol.h"

#include <charconv>
#include <sstream>

namespace quillon::emu {

namespace {

// Splits at runs of spaces and tabs, so no word is ever empty. The words are views into `line` and
// are valid only as long as its characters are.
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
    // With a count of 0 this only drops the leading blanks. With 2, "version 12 Rev B" gives "Rev
    // B"; blanks at the end stay, and too few words give an empty view.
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

// Succeeds only if the whole text is one number within min to max; "12x" is refused because the
// parse stops before the x. `out` is written on success only.
bool parseInt(std::string_view text, int base, long min, long max, long& out)
{
    // from_chars does not take a 0x prefix itself. A bare "0x" is left as it is and then fails,
    // since the parse stops at the x.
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

// A token may hold several bytes: "fe04 c8" and "0xfe04 c8" both give fe, 04, c8. An odd number of
// digits is refused, as is a list without bytes. On failure `out` may already hold earlier bytes,
// so the caller must discard it.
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

// Gives the low eight bits as two digits, keeping a leading zero: 5 becomes "05".
std::string hex2(unsigned value)
{
    const char* digits = "0123456789abcdef";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

// ---------------------------------------------------------------------------
// The commands

// One control line, split into words, and where its command acts.
struct Request {
    std::string_view line;  // without its line end
    // Views into `line`, so a Request must not outlive the text passed to dispatch. Commands check
    // the count before they index.
    std::vector<std::string_view> tokens;
    Emulator& emulator;
    Controller& controller;
    // Refers to the controller's own flag, so the quit command can set it through a const Request.
    bool& quit;

    std::vector<std::string> fail(const std::string& reason) const
    {
        return {"error: " + reason + ": " + std::string(line)};
    }
    // Echoes the line as typed, without its leading blanks. Commands that parse numbers build
    // their own reply from the parsed values instead.
    std::vector<std::string> ok() const { return {"ok " + std::string(rest(line, 0))}; }
};

using Replies = std::vector<std::string>;

// The reply shows the values as understood: "dmxin 007 255" answers "ok dmxin 7 255". The word
// count is tested first, so a short line never reaches tokens[2].
Replies dmxIn(const Request& r)
{
    long channel = 0;
    long value = 0;
    if (r.tokens.size() != 3 || !parseInt(r.tokens[1], 10, 1, 512, channel) ||
        !parseInt(r.tokens[2], 10, 0, 255, value)) {
        return r.fail("usage dmxin CHANNEL(1-512) VALUE(0-255)");
    }
    r.emulator.setDmxIn(static_cast<int>(channel), static_cast<std::uint8_t>(value));
    return {"ok dmxin " + std::to_string(channel) + ' ' + std::to_string(value)};
}

Replies flood(const Request& r)
{
    long seconds = 0;
    if (r.tokens.size() != 2 || !parseInt(r.tokens[1], 10, 0, 3600, seconds)) {
        return r.fail("usage flood SECONDS(0-3600)");
    }
    r.emulator.flood(std::chrono::seconds(seconds));
    return {"ok flood " + std::to_string(seconds)};
}

// loopback on|off, pace on|off.
template <void (Emulator::*Set)(bool)>
Replies onOff(const Request& r)
{
    // The setter is a template argument, so each instantiation is an ordinary function that fits
    // the table's `run` pointer, and one body serves both commands.
    bool on = false;
    if (r.tokens.size() != 2 || !parseOnOff(r.tokens[1], on)) {
        return r.fail("usage " + std::string(r.tokens[0]) + " on|off");
    }
    (r.emulator.*Set)(on);
    return r.ok();
}

Replies inject(const Request& r)
{
    std::vector<std::uint8_t> bytes;
    if (!parseHexBytes(r.tokens, 1, bytes)) {
        return r.fail("usage inject HEX... (pairs of hex digits)");
    }
    // Taken before the move, after which the vector's size can no longer be relied on.
    const auto count = bytes.size();
    r.emulator.inject(std::move(bytes));
    return {"ok inject " + std::to_string(count)};
}

Replies error(const Request& r)
{
    // Either word is sent to the host as a single message byte, by the same route as the inject
    // command.
    if (r.tokens.size() == 2 && r.tokens[1] == "framing") {
        r.emulator.inject({msg::FramingError});
    } else if (r.tokens.size() == 2 && r.tokens[1] == "overflow") {
        r.emulator.inject({msg::OverflowError});
    } else {
        return r.fail("usage error framing|overflow");
    }
    return r.ok();
}

// The byte is read as hex, so "version 12 Rev B" sets 0x12. The text is taken from the line rather
// than from the tokens to keep its inner spacing, and it may be empty.
Replies version(const Request& r)
{
    long versionByte = 0;
    if (r.tokens.size() < 2 || !parseInt(r.tokens[1], 16, 0, 0xFF, versionByte)) {
        return r.fail("usage version BYTE(hex) TEXT");
    }
    const std::string text(rest(r.line, 2));
    r.emulator.setVersion(static_cast<std::uint8_t>(versionByte), text);
    return {"ok version " + hex2(static_cast<unsigned>(versionByte)) + (text.empty() ? "" : " " + text)};
}

// framerate N, startcode N.
template <void (Emulator::*Set)(std::uint8_t)>
Replies byteValue(const Request& r)
{
    long value = 0;
    if (r.tokens.size() != 2 || !parseInt(r.tokens[1], 10, 0, 255, value)) {
        return r.fail("usage " + std::string(r.tokens[0]) + " VALUE(0-255)");
    }
    (r.emulator.*Set)(static_cast<std::uint8_t>(value));
    return {"ok " + std::string(r.tokens[0]) + ' ' + std::to_string(value)};
}

Replies universe(const Request& r)
{
    std::string out = "universe";
    for (const auto value : r.emulator.universe()) {
        out += ' ' + std::to_string(value);
    }
    return {out};
}

Replies stats(const Request& r)
{
    const auto s = r.emulator.stats();
    std::ostringstream out;
    out << "stats commands " << s.commands << " sets " << s.channelSets << " in " << s.bytesIn << " out " << s.bytesOut
        << " dropped " << s.bytesDropped << " closes " << s.hostCloses << " tx "
        << (r.emulator.txEnabled() ? "on" : "off") << " rx " << (r.emulator.rxEnabled() ? "on" : "off");
    return {out.str()};
}

Replies unplug(const Request& r)
{
    // The COM entry goes first, so it does not keep pointing at the device once that is unplugged.
    r.controller.removeLink();
    r.emulator.unplug();
    return {"ok unplug"};
}

// plug() yields the name of the new device; announceDevice then points the COM entry at it, if
// there is one, and words the reply.
Replies plug(const Request& r) { return r.controller.announceDevice(r.emulator.plug()); }

Replies help(const Request&) { return Controller::helpLines(); }

Replies quit(const Request& r)
{
    // Only raises the flag; the reply is still returned like that of other commands.
    r.quit = true;
    return {"ok quit"};
}

struct ControlCommand {
    std::string_view name;
    const char* help;  // its line of `help`; none when another's line tells it
    Replies (*run)(const Request&);
};

// Built on the first call and shared by dispatch, which searches it by name, and helpLines, which
// walks it in order. A new command needs just a row here and its function.
const std::vector<ControlCommand>& controlCommands()
{
    static const std::vector<ControlCommand> table = {
        {"dmxin", "dmxin CH VAL: a value (0-255) arrives on DMX-In channel CH (1-512)", dmxIn},
        {"flood", "flood SECONDS: DMX-In changes as fast as the line carries them (with pace on), for that long",
         flood},
        {"loopback", "loopback on|off: every DMX-Out change comes back on DMX-In (on at the start)",
         onOff<&Emulator::setLoopback>},
        {"pace", "pace on|off: carry at most 11520 bytes a second each way, as the 115200-baud line does",
         onOff<&Emulator::setPaced>},
        {"inject", "inject HEX...: raw bytes to the host, e.g. inject fe 04 c8", inject},
        {"error", "error framing|overflow: the interface reports a DMX-In error (0xFC / 0xFA)", error},
        {"version", "version BYTE TEXT: the version answer, e.g. version 12 Rev B (1.2 - Rev B)", version},
        {"framerate", "framerate N: the DMX-In frame rate answered (0-255)", byteValue<&Emulator::setFrameRate>},
        {"startcode", "startcode N: the DMX-In start code answered (0-255)", byteValue<&Emulator::setStartCode>},
        {"universe", "universe: the 512 DMX-Out values the interface holds", universe},
        {"stats", "stats: commands, channel sets, bytes each way, dropped bytes, closes, tx and rx", stats},
        {"unplug", "unplug: the cable is pulled (the host's port fails); plug: a fresh interface on a new device",
         unplug},
        {"plug", nullptr, plug},
        {"quit", "quit: ends the emulator", quit},
        {"help", "help: this list", help},
    };
    return table;
}

}  // namespace

const std::vector<std::string>& Controller::helpLines()
{
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        for (const ControlCommand& command : controlCommands()) {
            if (command.help != nullptr) {
                out.emplace_back(command.help);
            }
        }
        return out;
    }();
    return lines;
}

Controller::Controller(Emulator& emulator, std::optional<ComLink> link) : emulator_(emulator), link_(std::move(link)) {}

// An exception must not leave a destructor, as that would end the program, so a failed removal is
// swallowed.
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
        // Recorded only once linkComPort has succeeded, because removeLink later uses this name to
        // recognise the entry as its own.
        linkedDevice_ = device;
        lines.push_back("linked COM" + std::to_string(link_->number) + " -> " + device);
    }
    return lines;
}

// Can be called repeatedly: the name is cleared afterwards, so the destructor does nothing after
// an unplug unless a new device was linked in between.
void Controller::removeLink()
{
    if (link_ && !linkedDevice_.empty()) {
        unlinkComPort(link_->portsDir, link_->number, linkedDevice_);
    }
    linkedDevice_.clear();
}

// Turns exceptions from a command, such as a COM entry that could not be made, into an error
// reply, so one bad line does not end the caller.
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
    // words() splits at spaces and tabs only, so a line end left in place would stick to the last
    // word and "pace on" would be refused.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    const Request request{line, words(line), emulator_, *this, quit_};
    // Blank lines and lines starting with # get no reply at all. The empty test must come first,
    // since tokens[0] needs a word to exist.
    if (request.tokens.empty() || request.tokens[0].front() == '#') {
        return {};
    }
    for (const ControlCommand& command : controlCommands()) {
        if (command.name == request.tokens[0]) {
            return command.run(request);
        }
    }
    return request.fail("unknown command");
}

}  // namespace quillon::emu
