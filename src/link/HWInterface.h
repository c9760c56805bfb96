// The link to the interface: the serial control it drives, the port number,
// the four command senders with the cache of channel values already on the
// interface, and the receive decoder. Everything runs on the host's thread.
//
// Notifications go to one listener through Notify, synchronously:
//   "DMXValue"    DMXResponse  a DMX-In value change (code 0xFE)
//   "DMXResponse" DMXResponse  any other complete message but a version
//   "DMXVersion"  DMXVersion   a version answer
//   "DMXError"    text         open failure, lost port, framing/overflow,
//                              unknown code
//   "DMXDebug"    text         the port was opened
//
// Output under load. Every command goes to the control at once while the
// line is keeping up (fewer than BehindBytes, about 5 ms of line time,
// written but not yet carried), so at any pace the line can carry the bytes
// on the wire are exactly the calls, in call order. When the line is behind,
// commands wait in the link instead, and a channel value does not wait
// behind an older value of the same channel: each channel has at most one
// waiting value, the newest, at the place where the channel first began to
// wait. Every other command keeps its place: values set before it go out
// before it, values set after it follow it. The waiting commands go out as
// the control reports the line drained, and all of them are written before
// the port closes (shutdown, a port change, teardown). That is at most one
// value per channel plus the few other commands of the same moment: about
// one universe, 1,536 bytes or 133 ms of line time. LastValues holds what
// the interface will hold once the line has drained, so the unchanged-value
// check works on waiting values too.
//
// An interface that comes and goes: from init until shutdown (or a port
// change that leaves the port closed) the link looks at its port once a
// second. A port that could not be opened, or that closed itself (the cable
// pulled), is opened again as soon as it can be; the link then runs what
// Enable runs (the reopen handler the driver installs) and sends every
// channel value the host has set since the link was made, the newest of
// each, including those set while the port was closed.
#pragma once

#include "link/DMXResponse.h"
#include "link/DMXVersion.h"
#include "link/Protocol.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillon {

class SerialControl;
class Timer;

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

    // Run after a lost or unopened port has been opened again, before the
    // channel values go out: the driver's reset and direction commands.
    void setReopenHandler(std::function<void()> handler) { reopen_ = std::move(handler); }
    // True while the link keeps trying to have its port open.
    bool watchingPort() const;
    // The host's newest value for `channel` (1..512), if it set one since
    // the link was made.
    std::optional<std::uint8_t> wantedValue(int channel) const;
    static constexpr int RetryIntervalMs = 1000;

    // --- output --------------------------------------------------------
    void SendCommand(std::int32_t Command);
    void SendCommandAddress(std::int32_t Command, std::int32_t Channel);
    void SendCommandValue(std::int32_t Command, std::uint8_t Value);
    void SendCommandAddressValue(std::int32_t Command, std::int32_t Channel, std::uint8_t Value);

    static std::string_view responseText(std::uint8_t Response);
    std::string lookupResponse(const std::uint8_t& Response);

    // The value last written for `channel` (1..512).
    std::uint8_t lastValue(int channel) const { return LastValues_[static_cast<std::size_t>(channel - 1)]; }

    // Commands waiting for the line, and their bytes.
    std::size_t pendingCommands() const { return queue_.size(); }
    std::size_t pendingBytes() const;

    // Bytes per second the line carries (8N1: ten bits a byte).
    static constexpr std::size_t LineBytesPerSecond = BaudRate / 10;
    // Written but not yet carried: at this many bytes the line is behind.
    static constexpr std::size_t BehindBytes = LineBytesPerSecond * 5 / 1000;  // 57, 5 ms
    // While commands wait, the link keeps this much written ahead of the
    // line, and asks to hear back when it has fallen to the low mark, so a
    // late wake-up does not leave the line idle.
    static constexpr std::size_t AheadBytes = LineBytesPerSecond * 20 / 1000;    // 230, 20 ms
    static constexpr std::size_t LowMarkBytes = LineBytesPerSecond * 10 / 1000;  // 115, 10 ms

    // --- input ---------------------------------------------------------
    // Decodes one batch of received bytes. A batch that arrives while a
    // batch is being decoded (a nested event loop inside a listener) is
    // queued and decoded right after it, so values never overtake each other.
    void ProcessReceivedData(std::span<const std::uint8_t> buffer);

    DecoderState ProcessingMode() const { return ProcessingMode_; }
    const std::string& VersionText() const { return VersionText_; }

private:
    void Notify(std::string_view Source, const NotifyInfo& Info);
    void portOpened(const std::string& routine);
    void logFailure(const std::string& routine);
    void watchPort(bool on);
    void lookAtPort();
    void restoreUniverse();
    void decodeBatch(std::span<const std::uint8_t> buffer);
    void decodeByte(std::uint8_t b);
    void decodeCode(std::uint8_t b);
    void decodeVersionText(std::uint8_t b);
    void decodeAddress(std::uint8_t b);
    void write(std::span<const std::uint8_t> bytes);

    // One command on its way to the wire: now if the line keeps up, else
    // into the queue (`channel` 1..512 for a SetChannelValue, else 0).
    void send(std::span<const std::uint8_t> bytes, std::int32_t channel);
    std::size_t queuedOnLine() const;
    // Writes waiting commands while the line is less than AheadBytes ahead.
    void pump();
    void askForDrain();
    // Writes everything waiting, then closes the port (if open).
    void closePort();
    void dropPending();

    struct Waiting {
        std::array<std::uint8_t, 3> bytes{};
        std::uint8_t size = 0;
        std::int16_t channel = 0;
    };

    SerialControl* comControl_ = nullptr;
    std::int32_t comPort_ = 0;
    std::array<std::uint8_t, LastChannel> LastValues_{};

    // Commands waiting for the line. Entries are numbered from queueBase_
    // (the front) upwards; slot_[channel - 1] is one more than the number of
    // the channel's newest waiting value (0: none), which a newer value may
    // replace only if no other command was queued after it (fence_).
    std::deque<Waiting> queue_;
    std::uint64_t queueBase_ = 0;
    std::uint64_t fence_ = 0;
    std::array<std::uint64_t, LastChannel> slot_{};
    bool drainAsked_ = false;
    // The host's newest value per channel, -1 for one it never set. Apart
    // from LastValues_, which follows what was written.
    std::array<std::int16_t, LastChannel> wanted_ = [] {
        std::array<std::int16_t, LastChannel> none{};
        none.fill(-1);
        return none;
    }();
    std::unique_ptr<Timer> watch_;
    bool watching_ = false;
    bool wasOpen_ = false;  // open at the last look
    std::function<void()> reopen_;

    DecoderState ProcessingMode_ = DecoderState::WaitCode;
    std::uint8_t LastCode_ = 0;
    std::int32_t Address_ = 0;
    std::uint8_t ReceivedValue_ = 0;
    std::uint8_t VersionByte_ = 0;
    std::string VersionText_;

    bool decoding_ = false;
    std::deque<std::vector<std::uint8_t>> pending_;
    // The per-byte trace lines are built here, kept from byte to byte: they
    // run for every byte received at the line's full rate.
    std::string trace_;

    NotifyHandler notify_;
};

}  // namespace quillon
