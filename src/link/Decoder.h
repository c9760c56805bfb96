// The receive side: the five-state decoder over the byte stream the interface
// sends, and the input that waits for it.
//
// Messages may be split across reads; the state lives here, not in the call.
// Each byte is traced (two level-3 lines) and each complete message raises
// one notification, synchronously. A listener may run a nested event loop (a
// message box), in which more bytes arrive: they join the waiting input and
// are decoded after the bytes before them, so values never overtake each
// other.
//
// Input the plugin cannot keep up with (the interface sending DMX-In at the
// line's full rate, every value a message box) must not freeze the host: the
// receive event decodes a bounded batch at a time (ReceivePump), and when
// the waiting input grows past MaxWaitingBytes (two seconds of line) the
// oldest bytes are dropped, the decoder steps through them unheard so it
// goes on at the next message's code, and one notification says how much
// was dropped.
#pragma once

#include "link/Notify.h"
#include "link/Protocol.h"
#include "link/ReceiveState.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

namespace quillon {

class Decoder {
public:
    // `maxWaiting` bounds the waiting input (MaxWaitingBytes; smaller in
    // tests, so that drops come within a few messages).
    explicit Decoder(NotifyHandler notify, std::size_t maxWaiting = MaxWaitingBytes)
        : notify_(std::move(notify)),
          maxWaiting_(maxWaiting)
    {}

    // A new stream begins (the port opened again): back to WaitCode with an
    // empty version text once the input that already waits is decoded, so
    // that input ends as it began and the new one starts at a message.
    // Whatever message the old stream left unfinished is not completed.
    void reset();

    // Adds bytes to the waiting input (dropping the oldest past the bound).
    void receive(std::span<const std::uint8_t> bytes);
    // Decodes up to `maxBytes` of the waiting input, and for no longer than
    // `maxTime` on the platform's clock, if given (each value may show a
    // message box); true when more waits. Inside a decode (a listener's
    // nested loop) it decodes nothing: the decode under way takes the new
    // bytes in turn.
    bool decodeWaiting(std::size_t maxBytes, std::optional<std::chrono::milliseconds> maxTime = std::nullopt);
    // Decodes one batch whole: the batch joins the waiting input and
    // everything waiting is decoded (a batch past the bound in pieces, none
    // of it dropped), unless a decode is under way: then it only waits.
    void decodeAll(std::span<const std::uint8_t> buffer);

    // The port closed (Disable, Term, another port, the link letting go):
    // the waiting input is dropped, and counted in a notification with the
    // value a listener may be holding in a nested loop; a decode under way
    // decodes no more of it. The next bytes begin a new stream.
    void close();
    // How many times the input was closed: a listener that runs a nested
    // loop before it hands a value on compares this before and after, and
    // hands nothing on from an input closed meanwhile.
    std::uint64_t closes() const { return closes_; }

    std::size_t waitingBytes() const { return waiting_.size(); }
    bool decoding() const { return decoding_; }

    DecoderState ProcessingMode() const { return state_.mode; }
    const std::string& VersionText() const { return state_.versionText; }

    static constexpr std::size_t MaxWaitingBytes = BaudRate / 10 * 2;
    // While input is being dropped, how often the log says so at most.
    static constexpr std::chrono::seconds OverrunNoteInterval{1};

private:
    // One byte through the states, reporting nothing.
    void skipByte(std::uint8_t b);
    void noteOverrun(bool ended);
    void startStream();
    // Starts every stream that begins where the decoding has come to.
    void startStreamsReached();
    // One byte through the states, traced, and its message reported.
    void decodeByte(std::uint8_t b, std::size_t index, std::size_t last);
    void traceByte(std::uint8_t b, std::size_t index, std::size_t last);
    void report(const ReceivedMessage& message);
    void notify(std::string_view source, const NotifyInfo& info);

    NotifyHandler notify_;
    std::size_t maxWaiting_;

    ReceiveState state_;

    // Input not decoded yet, and the size of each batch it arrived in: the
    // trace numbers bytes within their batch ("byte i of N"); `batchDone_`
    // counts the bytes of the first batch already taken.
    std::deque<std::uint8_t> waiting_;
    std::deque<std::size_t> batches_;
    std::size_t batchDone_ = 0;
    // Bytes taken off the waiting input so far (decoded or dropped), and
    // where in that count each new stream that still waits begins.
    std::uint64_t taken_ = 0;
    std::deque<std::uint64_t> streamStarts_;
    bool decoding_ = false;
    bool skipping_ = false;    // through the rest of a message the bound cut
    std::size_t dropped_ = 0;  // not said yet
    // Since when input is being dropped, or since the last note of it (on
    // the platform's clock; without a platform, only the end is noted).
    std::optional<std::chrono::steady_clock::time_point> overrunSince_;
    bool handingValue_ = false;
    std::uint64_t closes_ = 0;
    static constexpr std::size_t ValueMessageBytes = 3;
    // The per-byte trace lines are built here, kept from byte to byte: they
    // run for every byte received at the line's full rate.
    std::string trace_;
};

}  // namespace quillon
