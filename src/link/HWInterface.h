// The link to the interface: the serial control it drives, the port number,
// the four command senders with the cache of channel values already on the
// interface, and the receive decoder. Everything runs on the host's thread.
//
// Notifications go to one listener through Notify, synchronously:
//   "DMXValue"    DMXResponse  a DMX-In value change (code 0xFE)
//   "DMXResponse" DMXResponse  any other complete message but a version
//   "DMXVersion"  DMXVersion   a version answer
//   "DMXError"    text         open failure, framing/overflow, unknown code
//   "DMXDebug"    text         the port was opened
#pragma once

#include "link/DMXResponse.h"
#include "link/DMXVersion.h"
#include "link/Protocol.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillon {

class SerialControl;

using NotifyInfo = std::variant<DMXResponse, DMXVersion, std::string>;
using NotifyHandler = std::function<void(std::string_view Source, const NotifyInfo& Info)>;

namespace source {
inline constexpr std::string_view DMXValue = "DMXValue";
inline constexpr std::string_view DMXResponse = "DMXResponse";
inline constexpr std::string_view DMXVersion = "DMXVersion";
inline constexpr std::string_view DMXError = "DMXError";
inline constexpr std::string_view DMXDebug = "DMXDebug";
}  // namespace source

// The receive decoder's states (the field ProcessingMode).
enum class DecoderState : std::int32_t {
    WaitCode = 0,
    WaitVersionByte = 1,
    ReadVersionText = 2,
    WaitAddress = 3,
    WaitValue = 4,
};

class HWInterface {
public:
    HWInterface() = default;
    ~HWInterface();
    HWInterface(const HWInterface&) = delete;
    HWInterface& operator=(const HWInterface&) = delete;

    // The one listener of Notify; an empty handler drops notifications.
    void setNotifyHandler(NotifyHandler handler) { notify_ = std::move(handler); }

    // --- port handling -------------------------------------------------
    // The control is owned elsewhere (by frmMain) and must outlive its use here.
    SerialControl* ComControl() const { return comControl_; }
    void setComControl(SerialControl* Control);
    std::uint8_t ComPort() const { return static_cast<std::uint8_t>(comPort_); }
    void setComPort(std::uint8_t ComPort);

    bool init();
    void shutdown();
    bool portOpen() const;

    // --- output --------------------------------------------------------
    void SendCommand(std::int32_t Command);
    void SendCommandAddress(std::int32_t Command, std::int32_t Channel);
    void SendCommandValue(std::int32_t Command, std::uint8_t Value);
    void SendCommandAddressValue(std::int32_t Command, std::int32_t Channel, std::uint8_t Value);

    static std::string_view responseText(std::uint8_t Response);
    std::string lookupResponse(const std::uint8_t& Response);

    // The value last written for `channel` (1..512).
    std::uint8_t lastValue(int channel) const { return LastValues_[static_cast<std::size_t>(channel - 1)]; }

    // --- input ---------------------------------------------------------
    // Decodes one batch of received bytes. A batch that arrives while a
    // batch is being decoded (a nested event loop inside a listener) is
    // queued and decoded right after it, so values never overtake each other.
    void ProcessReceivedData(std::span<const std::uint8_t> buffer);

    DecoderState ProcessingMode() const { return ProcessingMode_; }
    const std::string& VersionText() const { return VersionText_; }

private:
    void Notify(std::string_view Source, const NotifyInfo& Info);
    void decodeBatch(std::span<const std::uint8_t> buffer);
    void decodeByte(std::uint8_t b);
    void decodeCode(std::uint8_t b);
    void decodeVersionText(std::uint8_t b);
    void decodeAddress(std::uint8_t b);
    void write(std::span<const std::uint8_t> bytes);

    SerialControl* comControl_ = nullptr;
    std::int32_t comPort_ = 0;
    std::array<std::uint8_t, LastChannel> LastValues_{};

    DecoderState ProcessingMode_ = DecoderState::WaitCode;
    std::uint8_t LastCode_ = 0;
    std::int32_t Address_ = 0;
    std::uint8_t ReceivedValue_ = 0;
    std::uint8_t VersionByte_ = 0;
    std::string VersionText_;

    bool decoding_ = false;
    std::deque<std::vector<std::uint8_t>> pending_;

    NotifyHandler notify_;
};

}  // namespace quillon
