#include "link/Decoder.h"

#include "log/Log.h"
#include "platform/Platform.h"

#include <algorithm>
#include <charconv>

namespace quillon {
namespace {

void appendDecimal(std::string& to, long long n)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    to.append(digits, end);
}

// Marks a decode under way for as long as it lives.
class DecodingScope {
public:
    explicit DecodingScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~DecodingScope() { flag_ = false; }
    DecodingScope(const DecodingScope&) = delete;
    DecodingScope& operator=(const DecodingScope&) = delete;

private:
    bool& flag_;
};

}  // namespace

void Decoder::Notify(std::string_view Source, const NotifyInfo& Info)
{
    if (notify_) {
        notify_(Source, Info);
    }
}

void Decoder::reset()
{
    if (waiting_.empty()) {
        startStream();
    } else {
        streamStarts_.push_back(taken_ + waiting_.size());
    }
}

// Whatever the old stream left unfinished, a message the drop cut included,
// ends with it: the new stream begins at its first byte.
void Decoder::startStream()
{
    ProcessingMode_ = DecoderState::WaitCode;
    skipping_ = false;
    VersionText_.clear();
}

void Decoder::startStreamsReached()
{
    while (!streamStarts_.empty() && streamStarts_.front() <= taken_) {
        streamStarts_.pop_front();
        startStream();
    }
}

void Decoder::receive(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty()) {
        return;
    }
    waiting_.insert(waiting_.end(), bytes.begin(), bytes.end());
    batches_.push_back(bytes.size());
    if (waiting_.size() <= maxWaiting_) {
        return;
    }
    // The oldest input goes. The decoder steps through it without a word,
    // so it stays in step with the stream: whatever message the drop ends
    // in is stepped through to its end as well, and decoding goes on at the
    // next message's code. (A guess at where messages begin could take a
    // value byte for a code and hand the host a value nobody sent.)
    std::size_t drop = waiting_.size() - maxWaiting_;
    dropped_ += drop;
    for (std::size_t i = 0; i < drop; ++i) {
        startStreamsReached();
        skipByte(waiting_[i]);
        ++taken_;
    }
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(drop));
    while (drop > 0) {
        const std::size_t left = batches_.front() - batchDone_;
        if (drop < left) {
            batchDone_ += drop;
            break;
        }
        drop -= left;
        batches_.pop_front();
        batchDone_ = 0;
    }
    startStreamsReached();
    skipping_ = ProcessingMode_ != DecoderState::WaitCode;
    if (!overrunSince_ && hasPlatform()) {
        overrunSince_ = platform().now();
    }
    noteOverrun(false);
}

// While input is being dropped the log says so at most once a second, with
// how much since it last said; what remains is said when the waiting input
// has been worked off (or the port closes).
void Decoder::noteOverrun(bool ended)
{
    if (ended) {
        overrunSince_.reset();
    } else {
        if (dropped_ == 0 || !overrunSince_ || !hasPlatform()) {
            return;
        }
        const auto now = platform().now();
        if (now - *overrunSince_ < OverrunNoteInterval) {
            return;
        }
        overrunSince_ = now;
    }
    if (dropped_ == 0) {
        return;
    }
    const std::size_t dropped = dropped_;
    dropped_ = 0;
    Notify(source::DMXError, "Input overrun: " + std::to_string(dropped) +
                                 " bytes dropped that arrived faster than they could be handled");
}

void Decoder::close()
{
    std::size_t lost = waiting_.size() + (handingValue_ ? ValueMessageBytes : 0);
    handingValue_ = false;
    taken_ += waiting_.size();
    waiting_.clear();
    batches_.clear();
    batchDone_ = 0;
    streamStarts_.clear();
    startStream();
    ++closes_;
    // What the bound dropped before, and what the close drops: two notes.
    noteOverrun(true);
    if (lost > 0) {
        Notify(source::DMXError,
               "Input dropped: " + std::to_string(lost) + " bytes received before the port closed were not handled");
    }
}

// One byte through the states, reporting nothing.
void Decoder::skipByte(std::uint8_t b)
{
    switch (ProcessingMode_) {
    case DecoderState::WaitCode:
        LastCode_ = b;
        switch (responseCode(b).follows) {
        case Follows::AddressAndValue:
        case Follows::Address:
        case Follows::Value: ProcessingMode_ = DecoderState::WaitAddress; return;
        case Follows::VersionAndText: ProcessingMode_ = DecoderState::WaitVersionByte; return;
        case Follows::Nothing:
        case Follows::Unrecognised: return;
        }
        return;
    case DecoderState::WaitVersionByte: ProcessingMode_ = DecoderState::ReadVersionText; return;
    case DecoderState::ReadVersionText:
        if (b == 0) {
            VersionText_.clear();
            ProcessingMode_ = DecoderState::WaitCode;
        }
        return;
    case DecoderState::WaitAddress:
        ProcessingMode_ = responseCode(LastCode_).follows == Follows::AddressAndValue ? DecoderState::WaitValue
                                                                                      : DecoderState::WaitCode;
        return;
    case DecoderState::WaitValue: ProcessingMode_ = DecoderState::WaitCode; return;
    }
    ProcessingMode_ = DecoderState::WaitCode;
}

bool Decoder::decodeWaiting(std::size_t maxBytes, std::chrono::milliseconds maxTime)
{
    if (decoding_) {
        return !waiting_.empty();
    }
    const DecodingScope scope(decoding_);
    const bool timed = hasPlatform();
    const auto deadline = timed ? platform().now() + maxTime : std::chrono::steady_clock::time_point{};
    for (std::size_t done = 0; done < maxBytes && !waiting_.empty(); ++done) {
        startStreamsReached();
        if (done > 0 && ProcessingMode_ == DecoderState::WaitCode && timed && platform().now() >= deadline) {
            break;  // the rest after the host's turn
        }
        const std::uint8_t b = waiting_.front();
        waiting_.pop_front();
        ++taken_;
        const std::size_t size = batches_.front();
        const std::size_t index = batchDone_;
        if (++batchDone_ == size) {
            batches_.pop_front();
            batchDone_ = 0;
        }
        if (skipping_) {
            // The rest of a message whose beginning was dropped.
            ++dropped_;
            skipByte(b);
            skipping_ = ProcessingMode_ != DecoderState::WaitCode;
            continue;
        }
        decodeByte(b, index, size - 1);
    }
    startStreamsReached();
    noteOverrun(waiting_.empty() && !skipping_);
    return !waiting_.empty();
}

void Decoder::decodeAll(std::span<const std::uint8_t> buffer)
{
    if (decoding_) {
        receive(buffer);
        return;
    }
    // Nothing runs between these pieces, so nothing arrives faster than it
    // is decoded: a buffer past the bound is taken in pieces, not dropped.
    do {
        const std::size_t room = maxWaiting_ - std::min(waiting_.size(), maxWaiting_);
        const auto piece = buffer.first(std::min(buffer.size(), room));
        buffer = buffer.subspan(piece.size());
        receive(piece);
        while (decodeWaiting(maxWaiting_, std::chrono::hours(1))) {
        }
    } while (!buffer.empty());
}

void Decoder::decodeByte(std::uint8_t b, std::size_t index, std::size_t last)
{
    if (index == 0) {
        WriteLog(3, "[HWInterface] ProcessReceivedData: Received new data");
    }
    if (traceWanted()) {
        // Level 3 shows no box, so nothing else runs between building a line
        // and logging it.
        trace_.assign("[HWInterface] ProcessReceivedData: Processing byte ");
        appendDecimal(trace_, static_cast<long long>(index));
        trace_ += " of ";
        appendDecimal(trace_, static_cast<long long>(last));
        trace_ += " (value=";
        appendDecimal(trace_, b);
        trace_ += ')';
        WriteLog(3, trace_);
        trace_.assign("[HWInterface] ProcessReceivedData: Current processing mode: ");
        appendDecimal(trace_, static_cast<std::int32_t>(ProcessingMode_));
        WriteLog(3, trace_);
    }

    switch (ProcessingMode_) {
    case DecoderState::WaitCode: decodeCode(b); return;
    case DecoderState::WaitVersionByte:
        VersionByte_ = b;
        ProcessingMode_ = DecoderState::ReadVersionText;
        return;
    case DecoderState::ReadVersionText: decodeVersionText(b); return;
    case DecoderState::WaitAddress: decodeAddress(b); return;
    case DecoderState::WaitValue: {
        ReceivedValue_ = b;
        ProcessingMode_ = DecoderState::WaitCode;
        DMXResponse response;
        response.initWithChannel(Address_ + 1, ReceivedValue_);
        // A close while the listener holds the value (a nested loop) counts
        // it among the dropped: the listener hands it over only if the input
        // was not closed meanwhile (closes()).
        handingValue_ = true;
        Notify(source::DMXValue, response);
        handingValue_ = false;
        return;
    }
    }
    ProcessingMode_ = DecoderState::WaitCode;
}

void Decoder::decodeCode(std::uint8_t b)
{
    LastCode_ = b;
    const ResponseCode& entry = responseCode(b);
    switch (entry.follows) {
    case Follows::AddressAndValue:
    case Follows::Address:
    case Follows::Value:
        Address_ = entry.addressBase;
        ProcessingMode_ = DecoderState::WaitAddress;
        return;
    case Follows::VersionAndText: ProcessingMode_ = DecoderState::WaitVersionByte; return;
    case Follows::Nothing:
    case Follows::Unrecognised: break;
    }
    DMXResponse response;
    response.initWithCode(b, 0, 0);
    Notify(source::DMXResponse, response);
    if (entry.follows == Follows::Unrecognised) {
        Notify(source::DMXError, std::string(UnknownCommandError));
    } else if (!entry.error.empty()) {
        Notify(source::DMXError, std::string(entry.error));
    }
}

void Decoder::decodeVersionText(std::uint8_t b)
{
    if (b != 0) {
        if (VersionText_.size() < MaxVersionText) {
            VersionText_.push_back(static_cast<char>(b));
        }
        return;
    }
    DMXVersion version;
    version.initWithMajor(VersionByte_ / 16, VersionByte_ & 0x0F, VersionText_);
    // Reset before notifying: the message is complete whatever the listener does.
    VersionText_.clear();
    ProcessingMode_ = DecoderState::WaitCode;
    Notify(source::DMXVersion, version);
}

void Decoder::decodeAddress(std::uint8_t b)
{
    Address_ += b;
    DMXResponse response;
    switch (responseCode(LastCode_).follows) {
    case Follows::AddressAndValue: ProcessingMode_ = DecoderState::WaitValue; return;
    case Follows::Address:
        ProcessingMode_ = DecoderState::WaitCode;
        response.initWithCode(LastCode_, Address_ + 1, 0);
        Notify(source::DMXResponse, response);
        return;
    default:  // the statistics byte is the value
        ProcessingMode_ = DecoderState::WaitCode;
        response.initWithCode(LastCode_, 0, static_cast<std::uint8_t>(Address_));
        Notify(source::DMXResponse, response);
        return;
    }
}

}  // namespace quillon
