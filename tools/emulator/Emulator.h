// A software Quillon interface on a POSIX pseudo-terminal.
//
// The emulator opens a pty, makes it raw and hands out the slave's path; a
// host opens that path as it would open the interface's serial port. The
// emulator's own thread reads the host's commands from the master side and
// answers each one as the interface does:
//
//   0x26 -> 0xA6            0x44 -> 0xC4 (DMX-Out on)   0x64 -> 0xE4 (DMX-In on)
//   0x22 -> 0xA2 (reset)    0x46 -> 0xC6 (DMX-Out off)  0x66 -> 0xE6 (DMX-In off)
//   0x24 -> 0xA4 version-byte text... 0x00
//   0x48/0x49 address value -> 0xC8, after storing the value in the DMX-Out universe
//   0x68 -> 0xE8/0xE9 address of the highest DMX-In channel seen
//   0x6A -> 0xEA frame rate      0x6C -> 0xEC start code
//   the three queries answer 0xF4 until a DMX-In value has been seen
//   any other byte -> 0x84 (commands are one byte except 0x48/0x49)
//
// DMX-In: while DMX-In is on, each change of a DMX-In value is sent as
// 0xFE/0xFF address value. Values reach DMX-In from setDmxIn() and, with
// loop-back on (the default), from every DMX-Out value that a 0x48/0x49
// changes (sent right after its 0xC8). A value equal to the one already there
// sends nothing. Values that arrive while DMX-In is off are kept and count as
// seen, but are not sent.
//
// A reset (0x22) switches DMX-Out and DMX-In off; both universes are kept,
// as the plugin keeps its cache of values already sent.
//
// Pacing: when paced, each direction carries at most PacedBytesPerSecond
// (115200 baud, 8N1), measured against steady_clock: commands are read no
// faster and answers written no faster than the wire would carry them.
//
// The port: the slave may be opened, closed and reopened by the host at any
// time. Commands the host wrote just before closing still take effect; the
// answers it left unread are dropped when it closes (as a closed port loses
// them), so the next host does not read them. DMX-In changes and injected
// bytes that come while no host has the port open wait for the next one.
// With no slave open the emulator rechecks every few milliseconds instead
// of spinning on the master's hang-up. unplug() closes the master as a
// pulled USB cable would: the host's reads fail. plug() brings a freshly
// powered interface on a new pty.
//
// Trace lines (EmulatorOptions::trace, one call per received command, on the
// emulator's thread, no newline). Bytes are two-digit lower-case hex,
// channels and values decimal:
//
//   cmd 26 nop
//   cmd 22 reset
//   cmd 24 version
//   cmd 44 tx on            cmd 46 tx off
//   cmd 64 rx on            cmd 66 rx off
//   cmd 48 04 c8 set 5 200
//   cmd 49 00 0a set 257 10 unchanged     (the value was already there)
//   cmd 68 query lastchannel
//   cmd 6a query framerate
//   cmd 6c query startcode
//   cmd 99 unknown
//
// Thread safety: every public member may be called from any thread. The
// trace callback must not call stop(), unplug() or plug().
#pragma once

#include "EmulatorOptions.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::emu {

class Emulator {
public:
    explicit Emulator(EmulatorOptions options = {});
    ~Emulator();  // stops
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Opens a pty, sets it raw and starts the emulator's thread. Returns the
    // slave's path. Throws std::system_error when no pty can be had.
    std::string start();
    // Stops the thread and closes the pty. Safe to call twice.
    void stop();
    // The slave's path; empty while stopped or unplugged.
    std::string devicePath() const;

    // --- the DMX-In side ---------------------------------------------------
    // A value arriving on DMX-In (channel 1..512); false for a bad channel.
    bool setDmxIn(int channel, std::uint8_t value);
    // Raw bytes to the host, as they stand: error codes, broken messages.
    void inject(std::vector<std::uint8_t> bytes);

    // --- settings -----------------------------------------------------------
    // DMX-In changes at the line's full rate (paced) for `length`, while
    // DMX-In is on: every channel in turn, a new value each time.
    void flood(std::chrono::milliseconds length);
    void setLoopback(bool on);
    void setPaced(bool on);
    void setVersion(std::uint8_t versionByte, std::string text);  // text stops at a 0x00
    void setFrameRate(std::uint8_t framesPerSecond);
    void setStartCode(std::uint8_t startCode);

    // --- state --------------------------------------------------------------
    std::array<std::uint8_t, 512> universe() const;       // DMX-Out, channel 1 at [0]
    std::array<std::uint8_t, 512> dmxInUniverse() const;  // DMX-In as last seen
    bool txEnabled() const;
    bool rxEnabled() const;
    bool paced() const;
    bool loopback() const;
    std::uint64_t commandsReceived() const;
    std::uint64_t channelSets() const;
    EmulatorStats stats() const;
    // Waits until at least `count` commands have been received in all;
    // false on timeout.
    bool waitForCommands(std::uint64_t count, std::chrono::milliseconds timeout) const;

    // --- the cable ------------------------------------------------------------
    // Closes the pty: the host sees its port fail.
    void unplug();
    // A new pty with a freshly powered interface (universes zero, DMX-Out and
    // DMX-In off, DMX-In not seen); settings and counters are kept. Returns
    // the new slave path.
    std::string plug();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- COM port links ---------------------------------------------------------
//
// The plugin's Qt backend resolves COM<N> through an entry named COM<N> in a
// per-user ports folder; these helpers put an emulator there.

// ${XDG_CONFIG_HOME:-$HOME/.config}/quillon/ports
std::filesystem::path defaultPortsDir();

// Links `device` as COM<n> (n in 1..255) in `portsDir`, creating the folder
// and replacing an old entry. Returns the link's path. Throws
// std::invalid_argument for a bad n, std::filesystem::filesystem_error when
// the link cannot be made.
std::filesystem::path linkComPort(const std::filesystem::path& portsDir, int n, const std::string& device);

// Removes COM<n> from `portsDir` if it is a link to `device` (someone else
// may have relinked it since). True if removed.
bool unlinkComPort(const std::filesystem::path& portsDir, int n, const std::string& device);

// ---- control lines ----------------------------------------------------------
//
// The text commands of the quillon-emu executable, usable by any driver of
// an Emulator. Each line gives reply lines (no newlines):
//
//   dmxin CH VAL              ok dmxin CH VAL
//   loopback on|off           ok loopback on|off
//   pace on|off               ok pace on|off
//   inject HEX...             ok inject N          (bytes as "fe 04 c8" or "fe04c8")
//   error framing|overflow    ok error framing|overflow   (0xFC / 0xFA)
//   version BYTE TEXT         ok version BYTE TEXT (BYTE hex: 12 or 0x12 is 1.2)
//   framerate N               ok framerate N
//   startcode N               ok startcode N
//   universe                  universe V1 V2 ... V512    (DMX-Out, decimal)
//   stats                     stats commands N sets N in N out N dropped N closes N tx on|off rx on|off
//   unplug                    ok unplug            (and removes the COM link)
//   plug                      device PATH, then linked COM<N> -> PATH when linking
//   quit                      ok quit
//   help                      one line per control line, as in this list
//
// A blank line or one starting with '#' gives nothing; a bad line gives
// "error: <reason>: <the line>".

struct ComLink {
    std::filesystem::path portsDir;
    int number = 0;
};

class Controller {
public:
    // `link`, when given, is kept pointing at the current device, and is
    // removed again when the controller goes.
    Controller(Emulator& emulator, std::optional<ComLink> link = std::nullopt);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    std::vector<std::string> execute(std::string_view line);
    // What `help` answers: each control line and what it does.
    static const std::vector<std::string>& helpLines();
    bool quitRequested() const { return quit_; }

    // Lines announcing the current device (and its link, if any), re-linking it.
    std::vector<std::string> announceDevice(const std::string& device);
    // Removes the link if it still points at the current device.
    void removeLink();

private:
    std::vector<std::string> dispatch(std::string_view line);

    Emulator& emulator_;
    std::optional<ComLink> link_;
    std::string linkedDevice_;
    bool quit_ = false;
};

}  // namespace quillon::emu
