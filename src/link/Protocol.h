// The byte protocol spoken with the Quillon USB-DMX interface.
//
// The plugin sends commands of one to three bytes; every command is written
// in one write. Channel values go out as code, address, value, where the
// address is (channel - 1) & 0xFF and the upper half of the universe
// (channels 257..512) is signalled by the odd code (0x48 -> 0x49).
//
// The interface answers with messages that start with a code byte whose
// value alone fixes the length of the message: DMX-In value changes carry an
// address and a value, the statistics answers one byte, the version answer a
// version byte and a zero-terminated text, everything else nothing. Errors
// (framing, overflow) and unknown codes are single bytes too. There is no
// checksum and no framing beyond the code byte, so a lost byte shifts the
// stream until the next message boundary happens to line up again.
#pragma once

#include "platform/LineSettings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillon {

// Line settings of the interface's virtual COM port.
inline constexpr int BaudRate = 115200;
inline constexpr int DataBits = 8;
inline constexpr int StopBits = 1;
inline constexpr LineSettings InterfaceLine{.baudRate = BaudRate, .dataBits = DataBits, .stopBits = StopBits};
inline constexpr int DefaultComPort = 1;

inline constexpr int FirstChannel = 1;
inline constexpr int LastChannel = 512;
inline constexpr int ChannelsPerHalf = 256;

// Commands, plugin to interface.
inline constexpr std::uint8_t NoOperation = 0x26;
inline constexpr std::uint8_t ResetInterface = 0x22;
inline constexpr std::uint8_t QueryVersion = 0x24;
inline constexpr std::uint8_t EnableTx = 0x44;
inline constexpr std::uint8_t DisableTx = 0x46;
inline constexpr std::uint8_t SetChannelValue = 0x48;
inline constexpr std::uint8_t EnableRx = 0x64;
inline constexpr std::uint8_t DisableRx = 0x66;
inline constexpr std::uint8_t QueryLastChannel = 0x68;
inline constexpr std::uint8_t QueryFrameRate = 0x6A;
inline constexpr std::uint8_t QueryStartCode = 0x6C;

// Message codes, interface to plugin.
namespace msg {
// Followed by address and value.
inline constexpr std::uint8_t DMXValueLow = 0xFE;
inline constexpr std::uint8_t DMXValueHigh = 0xFF;
// Followed by an address: the highest DMX-In channel seen.
inline constexpr std::uint8_t LastChannelLow = 0xE8;
inline constexpr std::uint8_t LastChannelHigh = 0xE9;
// Followed by a value.
inline constexpr std::uint8_t FrameRate = 0xEA;
inline constexpr std::uint8_t StartCode = 0xEC;
// Followed by a version byte (major << 4 | minor) and text up to a 0x00.
inline constexpr std::uint8_t Version = 0xA4;
// Single-byte status and acknowledgements.
inline constexpr std::uint8_t ChannelSet = 0xC8;
inline constexpr std::uint8_t BlackoutOn = 0xCA;
inline constexpr std::uint8_t BlackoutOff = 0xCC;
inline constexpr std::uint8_t MonitorNotStarted = 0xF4;
inline constexpr std::uint8_t TxLastChannelSet = 0xCE;
inline constexpr std::uint8_t RxStarted = 0xF6;
inline constexpr std::uint8_t RxStopped = 0xF8;
inline constexpr std::uint8_t NoOperationDone = 0xA6;
inline constexpr std::uint8_t InterfaceReset = 0xA2;
inline constexpr std::uint8_t RxStartCodeSet = 0xE2;
inline constexpr std::uint8_t RxEnabled = 0xE4;
inline constexpr std::uint8_t RxDisabled = 0xE6;
inline constexpr std::uint8_t TxStartCodeSet = 0xC2;
inline constexpr std::uint8_t TxEnabled = 0xC4;
inline constexpr std::uint8_t TxDisabled = 0xC6;
// Errors.
inline constexpr std::uint8_t FramingError = 0xFC;
inline constexpr std::uint8_t OverflowError = 0xFA;
inline constexpr std::uint8_t UnknownCommand = 0x84;
inline constexpr std::uint8_t ResetFailed = 0xA3;
}  // namespace msg

// Every message code the interface sends, in one table that the decoder, the
// response texts and the tests read. `follows` fixes the message's length;
// `error` is the text of the error notification that follows the code's own
// one. 0x84 and 0xA3 have a text of their own but the decoder treats them as
// unknown, like any code missing here.
enum class Follows : std::uint8_t {
    Nothing,          // a single byte
    AddressAndValue,  // DMX-In value change
    Address,          // highest DMX-In channel: address + 1 (+ 256 for the odd code)
    Value,            // one statistics byte
    VersionAndText,   // version byte, then text up to a 0x00
    Unrecognised,     // decoded as an unknown command
};

struct ResponseCode {
    std::uint8_t code;
    std::string_view text;  // what lookupResponse answers
    Follows follows;
    int addressBase = 0;          // added to the address byte (upper half: 256)
    std::string_view error = {};  // error notification after the response
};

// The texts are the interface's documented ones, spelling included: "RX: Sest
// Start Code" (for a TX command) is what users and their logs know, so it
// stays as it is.
inline constexpr std::array<ResponseCode, 27> ResponseCodes = {{
    {msg::DMXValueLow, "DMX Value", Follows::AddressAndValue, 0},
    {msg::DMXValueHigh, "DMX Value", Follows::AddressAndValue, ChannelsPerHalf},
    {msg::FrameRate, "DMX Monitor: Frames Per Seconds", Follows::Value},
    {msg::StartCode, "DMX Monitor: Start Code", Follows::Value},
    {msg::LastChannelLow, "DMX Monitor: Last Code", Follows::Address, 0},
    {msg::LastChannelHigh, "DMX Monitor: Last Code", Follows::Address, ChannelsPerHalf},
    {msg::Version, "Version", Follows::VersionAndText},
    {msg::ChannelSet, "Channel Set", Follows::Nothing},
    {msg::BlackoutOn, "TX: Blackout On", Follows::Nothing},
    {msg::BlackoutOff, "TX: Blackout Off", Follows::Nothing},
    {msg::MonitorNotStarted, "DMX Monitor: Not started yet", Follows::Nothing},
    {msg::TxLastChannelSet, "TX: Set Last Channel", Follows::Nothing},
    {msg::RxStarted, "RX: Started to receive DMX", Follows::Nothing},
    {msg::RxStopped, "RX: Stopped receiving DMX", Follows::Nothing},
    {msg::NoOperationDone, "No Operation", Follows::Nothing},
    {msg::InterfaceReset, "Interface Reset", Follows::Nothing},
    {msg::RxStartCodeSet, "RX: Set Start Code", Follows::Nothing},
    {msg::RxEnabled, "RX: Enabled", Follows::Nothing},
    {msg::RxDisabled, "RX: Disabled", Follows::Nothing},
    {msg::TxStartCodeSet, "RX: Sest Start Code", Follows::Nothing},
    {msg::TxEnabled, "TX: Enabled", Follows::Nothing},
    {msg::TxDisabled, "TX: Disabled", Follows::Nothing},
    // The error notification texts differ from the response texts on
    // purpose ("Hardware Overflow" vs "Hardware Overflow Error"): both are
    // what the log has always said.
    {msg::FramingError, "DMX Framing Error", Follows::Nothing, 0, "DMX Framing Error"},
    {msg::OverflowError, "Hardware Overflow", Follows::Nothing, 0, "Hardware Overflow Error"},
    {msg::UnknownCommand, "Unknown Command", Follows::Unrecognised},
    {msg::ResetFailed, "Reset Failed", Follows::Unrecognised},
    // Sentinel for everything else; never matched by code.
    {0x00, "?", Follows::Unrecognised},
}};

// The table's entry for `code`; the last entry ("?", unrecognised) for a code
// that has none.
constexpr const ResponseCode& responseCode(std::uint8_t code)
{
    for (std::size_t i = 0; i + 1 < ResponseCodes.size(); ++i) {
        if (ResponseCodes[i].code == code) {
            return ResponseCodes[i];
        }
    }
    return ResponseCodes.back();
}

// Error text of an unrecognised code.
inline constexpr std::string_view UnknownCommandError = "Unknown command";

// Channel addressing, shared by commands and messages.
constexpr bool isValidChannel(int channel) { return channel >= FirstChannel && channel <= LastChannel; }
constexpr bool isUpperHalf(int channel) { return channel > ChannelsPerHalf; }
constexpr std::uint8_t addressByte(int channel) { return static_cast<std::uint8_t>((channel - 1) & 0xFF); }
constexpr int codeForChannel(int code, int channel) { return isUpperHalf(channel) ? code + 1 : code; }

// Longest version text kept from a version message.
inline constexpr std::size_t MaxVersionText = 99;

}  // namespace quillon
