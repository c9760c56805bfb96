// The receive state machine: where the decoder stands in the interface's
// byte stream, and the one step that takes it a byte further.
//
// Decoding and stepping through dropped input both go through `step`, so
// they cannot part ways; what a completed message tells the host (the
// notifications, the trace) sits on top, in the decoder.
#pragma once

#include "link/Protocol.h"

#include <cstdint>
#include <string>
#include <utility>

namespace quillon {

// The decoder's states (the field ProcessingMode).
enum class DecoderState : std::int32_t {
    WaitCode = 0,
    WaitVersionByte = 1,
    ReadVersionText = 2,
    WaitAddress = 3,
    WaitValue = 4,
};

// Everything the decoder carries from one byte to the next.
struct ReceiveState {
    DecoderState mode = DecoderState::WaitCode;
    std::uint8_t lastCode = 0;  // the code of the message being read
    std::int32_t address = 0;   // its address byte, plus the code's base
    std::uint8_t versionByte = 0;
    std::string versionText;  // at most MaxVersionText characters
};

// What a message that a byte completes is.
enum class MessageKind : std::uint8_t {
    None,      // the message goes on
    Value,     // a DMX-In value: `channel`, `value`
    Response,  // any other code: `code`, and `channel` or `value` where it carries one
    Version,   // `versionByte` and `versionText`
};

struct ReceivedMessage {
    MessageKind kind = MessageKind::None;
    std::uint8_t code = 0;
    std::int32_t channel = 0;  // 1..512 where the message names one, else 0
    std::uint8_t value = 0;
    std::uint8_t versionByte = 0;
    std::string versionText;
};

struct Transition {
    ReceiveState next;
    ReceivedMessage message;
};

// One byte through the states. No resynchronisation: a byte is read for
// what the state expects, so a code byte inside a message is data.
inline Transition step(ReceiveState state, std::uint8_t b)
{
    Transition t{std::move(state), {}};
    ReceiveState& s = t.next;
    ReceivedMessage& m = t.message;
    switch (s.mode) {
    case DecoderState::WaitCode: {
        s.lastCode = b;
        const ResponseCode& entry = responseCode(b);
        switch (entry.follows) {
        case Follows::AddressAndValue:
        case Follows::Address:
        case Follows::Value:
            s.address = entry.addressBase;
            s.mode = DecoderState::WaitAddress;
            return t;
        case Follows::VersionAndText: s.mode = DecoderState::WaitVersionByte; return t;
        case Follows::Nothing:
        case Follows::Unrecognised: break;
        }
        m.kind = MessageKind::Response;
        m.code = b;
        return t;
    }
    case DecoderState::WaitVersionByte:
        s.versionByte = b;
        s.mode = DecoderState::ReadVersionText;
        return t;
    case DecoderState::ReadVersionText:
        if (b != 0) {
            if (s.versionText.size() < MaxVersionText) {
                s.versionText.push_back(static_cast<char>(b));
            }
            return t;
        }
        m.kind = MessageKind::Version;
        m.versionByte = s.versionByte;
        m.versionText = std::move(s.versionText);
        s.versionText.clear();
        s.mode = DecoderState::WaitCode;
        return t;
    case DecoderState::WaitAddress:
        s.address += b;
        switch (responseCode(s.lastCode).follows) {
        case Follows::AddressAndValue: s.mode = DecoderState::WaitValue; return t;
        case Follows::Address: m.channel = s.address + 1; break;
        default:  // the statistics byte is the value
            m.value = static_cast<std::uint8_t>(s.address);
            break;
        }
        s.mode = DecoderState::WaitCode;
        m.kind = MessageKind::Response;
        m.code = s.lastCode;
        return t;
    case DecoderState::WaitValue:
        s.mode = DecoderState::WaitCode;
        m.kind = MessageKind::Value;
        m.channel = s.address + 1;
        m.value = b;
        return t;
    }
    s.mode = DecoderState::WaitCode;
    return t;
}

}  // namespace quillon
