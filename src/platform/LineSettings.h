// How a serial line is set up: what the link asks of the control when it
// opens a port. No parity and no handshake; one start bit before each byte.
#pragma once

namespace quillon {

struct LineSettings {
    int baudRate = 0;  // 0: not given, the control paces nothing
    int dataBits = 8;
    int stopBits = 1;

    // Bit times one byte takes: the start bit, the data bits, the stop bits.
    constexpr int bitsPerByte() const { return 1 + dataBits + stopBits; }
    constexpr int bytesPerSecond() const { return baudRate / bitsPerByte(); }

    friend constexpr bool operator==(const LineSettings&, const LineSettings&) = default;
};

}  // namespace quillon
