// One message from the interface: its code and, where the message carries
// them, a channel (1..512) and a value.
#pragma once

#include "link/Protocol.h"

#include <cstdint>

namespace quillon {

class DMXResponse {
public:
    void initWithCode(std::uint8_t code, std::int32_t channel, std::uint8_t value)
    {
        code_ = code;
        channel_ = channel;
        value_ = value;
    }
    // A DMX-In value change; always code 0xFE, whichever half it came from.
    void initWithChannel(std::int32_t channel, std::uint8_t value) { initWithCode(msg::DMXValueLow, channel, value); }

    std::uint8_t getCode() const { return code_; }
    std::int32_t getChannel() const { return channel_; }
    std::uint8_t getValue() const { return value_; }

    friend bool operator==(const DMXResponse&, const DMXResponse&) = default;

private:
    std::uint8_t code_ = 0;
    std::int32_t channel_ = 0;
    std::uint8_t value_ = 0;
};

}  // namespace quillon
