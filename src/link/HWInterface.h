// The link to the interface: the serial control it drives, the port number,
// the four command senders with the cache of channel values already on the
// interface, and the receive decoder. Everything runs on the host's thread.
// It keeps the system's names and calls and owns four parts:
//
// - CommandQueue: the way out to the wire, holding commands back while the
//   line is behind (see there), so a value never overtakes a state command
//   or the other way round, and everything waiting is written before the
//   port closes (shutdown, a port change, teardown).
// - PortWatch: from init until shutdown (or a port change that leaves the
//   port closed) a port that could not be opened, or that closed itself (the
//   cable pulled), is opened again as soon as it can be; the link then runs
//   what Enable runs (the reopen handler the driver installs) and sends,
//   through the queue and after those commands, every channel value the
//   host has set since the last Reset, the newest of each, including those
//   set while the port was closed.
// - Decoder: the five-state receive decoder with its waiting input.
// - ReceivePump: the way in from the wire. The link installs it as the
//   control's receive handler while it holds the control, as it does the
//   write-failure handler; each receive event reads every waiting byte into
//   the decoder and decodes a bounded turn of it, leaving the host its share
//   of the thread.
//
// LastValues holds what the interface will hold once the line has drained,
// so the unchanged-value check works on waiting values too. It is cleared
// when the port opens, by EnableTx and by ResetInterface; after the port
// opens and after EnableTx the interface may hold anything, so each channel
// goes out once whatever its value, until the next Reset says it is 0.
#pragma once

#include "link/CommandQueue.h"
#include "link/DMXResponse.h"
#include "link/DMXVersion.h"
#include "link/Decoder.h"
#include "link/Notify.h"
#include "link/PortWatch.h"
#include "link/Protocol.h"
#include "link/ReceivePump.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillon {

class SerialControl;

// Made shared (std::make_shared) by the driver, so that a receive event keeps
// the link alive while it decodes, whatever a listener's nested loop lets go
// of; a link made otherwise (tests) is simply not kept.
class HWInterface : public std::enable_shared_from_this<HWInterface> {
public:
    HWInterface();
    ~HWInterface();
    HWInterface(const HWInterface&) = delete;
    HWInterface& operator=(const HWInterface&) = delete;

    // The one listener of Notify; an empty handler drops notifications.
    void setNotifyHandler(NotifyHandler handler) { notify_ = std::move(handler); }

    // --- port handling -------------------------------------------------
    // The control is owned elsewhere (by frmMain) and must outlive its use
    // here. Setting another control (or none) first lets go of the one
    // before: its port closes, and the handlers this link gave it (receive,
    // write failure, drained) are taken back. One link holds a control at a time (SerialControl::hold): the
    // newest link set on it holds it, and the one before lets go of it then
    // (what waited is written, its port closes, its waiting input is
    // dropped and counted) and afterwards behaves as if its port were
    // closed. A link that no longer holds its control never touches the
    // port or the handlers again.
    SerialControl* ComControl() const { return comControl_; }
    bool holdsControl() const;
    void setComControl(SerialControl* control);
    std::uint8_t ComPort() const { return static_cast<std::uint8_t>(comPort_); }
    void setComPort(std::uint8_t port);

    bool init();
    void shutdown();
    bool portOpen() const;

    // Run after a lost or unopened port has been opened again, before the
    // channel values go out: the driver's reset and direction commands.
    void setReopenHandler(std::function<void()> handler) { reopen_ = std::move(handler); }
    // True while the link keeps trying to have its port open.
    bool watchingPort() const { return watch_.watching(); }
    // The host's newest value for `channel` (1..512), if it set one since
    // the last Reset (or since the link was made).
    std::optional<std::uint8_t> wantedValue(int channel) const;
    static constexpr int RetryIntervalMs = PortWatch::IntervalMs;

    // --- output --------------------------------------------------------
    void SendCommand(std::int32_t Command);
    void SendCommandAddress(std::int32_t Command, std::int32_t Channel);
    void SendCommandValue(std::int32_t Command, std::uint8_t Value);
    void SendCommandAddressValue(std::int32_t Command, std::int32_t Channel, std::uint8_t Value);

    static std::string_view responseText(std::uint8_t code);
    std::string lookupResponse(const std::uint8_t& Response);

    // The value last written for `channel` (1..512).
    std::uint8_t lastValue(int channel) const { return lastValues_[static_cast<std::size_t>(channel - 1)]; }
    // Whether the interface is known to hold lastValue(channel) once the
    // line has drained (false after the port opened or EnableTx, until the
    // channel is written or a Reset).
    bool lastValueKnown(int channel) const { return known_[static_cast<std::size_t>(channel - 1)]; }

    // Commands waiting for the line, and their bytes.
    std::size_t pendingCommands() const { return commands_.pendingCommands(); }
    std::size_t pendingBytes() const { return commands_.pendingBytes(); }

    static constexpr std::size_t LineBytesPerSecond = CommandQueue::LineBytesPerSecond;
    static constexpr std::size_t BehindBytes = CommandQueue::BehindBytes;
    static constexpr std::size_t AheadBytes = CommandQueue::AheadBytes;
    static constexpr std::size_t LowMarkBytes = CommandQueue::LowMarkBytes;

    // --- input ---------------------------------------------------------
    // What the port receives comes in through the control's receive event
    // (ReceivePump), which decodes it in bounded turns, so input that
    // arrives faster than it can be handled never keeps the host's loop
    // from its own work.
    //
    // Decodes one batch of received bytes, whole. A batch that arrives while
    // a batch is being decoded (a nested event loop inside a listener) is
    // decoded right after it, so values never overtake each other.
    void ProcessReceivedData(std::span<const std::uint8_t> buffer);
    // Adds bytes to the waiting input without decoding them (the receive
    // event decodes them with its next turn).
    void receive(std::span<const std::uint8_t> bytes) { decoder_.receive(bytes); }
    std::size_t waitingInput() const { return decoder_.waitingBytes(); }
    bool decodingInput() const { return decoder_.decoding(); }
    // How many times the input was closed with the port (Decoder::close): a
    // listener that runs a nested loop before it hands a DMX-In value on
    // hands it on only if this has not changed meanwhile.
    std::uint64_t inputCloses() const { return decoder_.closes(); }

    DecoderState ProcessingMode() const { return decoder_.ProcessingMode(); }
    const std::string& VersionText() const { return decoder_.VersionText(); }

private:
    void Notify(std::string_view Source, const NotifyInfo& Info);
    void portOpened(const std::string& routine, bool fresh);
    void logFailure(const std::string& routine);
    void portLost();
    void portReopened();
    void send(std::span<const std::uint8_t> bytes, std::int32_t command, std::int32_t channel);
    void forgetCache();
    // Writes everything waiting, then closes the port (if open) and drops
    // the input that waits (counted).
    void closePort();
    void letGoOfControl();

    SerialControl* comControl_ = nullptr;
    std::int32_t comPort_ = 0;
    std::array<std::uint8_t, LastChannel> lastValues_{};  // LastValues
    std::array<bool, LastChannel> known_{};

    // The host's newest value per channel since the last Reset, -1 for one
    // it did not set. Apart from lastValues_, which follows what was written.
    std::array<std::int16_t, LastChannel> wanted_ = [] {
        std::array<std::int16_t, LastChannel> none{};
        none.fill(-1);
        return none;
    }();
    std::function<void()> reopen_;

    CommandQueue commands_;
    PortWatch watch_;
    Decoder decoder_;
    ReceivePump receiving_;

    NotifyHandler notify_;
};

}  // namespace quillon
