// Decoder: the receive decoder over its waiting input, with its trace, its
// notifications and what it drops.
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

void Decoder::notify(std::string_view source, const NotifyInfo& info)
{
    if (notify_) {
        notify_(source, info);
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
    state_.mode = DecoderState::WaitCode;
    skipping_ = false;
    state_.versionText.clear();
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
    skipping_ = state_.mode != DecoderState::WaitCode;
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
    notify(source::DMXError, "Input overrun: " + std::to_string(dropped) +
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
        notify(source::DMXError,
               "Input dropped: " + std::to_string(lost) + " bytes received before the port closed were not handled");
    }
}

// What the byte completes goes unheard.
void Decoder::skipByte(std::uint8_t b) { state_ = step(std::move(state_), b).next; }

bool Decoder::decodeWaiting(std::size_t maxBytes, std::optional<std::chrono::milliseconds> maxTime)
{
    if (decoding_) {
        return !waiting_.empty();
    }
    const DecodingScope scope(decoding_);
    const bool timed = maxTime && hasPlatform();
    const auto deadline = timed ? platform().now() + *maxTime : std::chrono::steady_clock::time_point{};
    for (std::size_t done = 0; done < maxBytes && !waiting_.empty(); ++done) {
        startStreamsReached();
        if (done > 0 && state_.mode == DecoderState::WaitCode && timed && platform().now() >= deadline) {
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
            skipping_ = state_.mode != DecoderState::WaitCode;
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
        while (decodeWaiting(maxWaiting_)) {
        }
    } while (!buffer.empty());
}

void Decoder::decodeByte(std::uint8_t b, std::size_t index, std::size_t last)
{
    traceByte(b, index, last);
    Transition t = step(std::move(state_), b);
    // The state moves on before anyone hears of the message: a listener may
    // run a nested loop in which more input arrives (or the port closes).
    state_ = std::move(t.next);
    report(t.message);
}

void Decoder::traceByte(std::uint8_t b, std::size_t index, std::size_t last)
{
    if (index == 0) {
        WriteLog(3, "[HWInterface] ProcessReceivedData: Received new data");
    }
    if (!traceWanted()) {
        return;
    }
    // Level 3 shows no box, so nothing else runs between building a line and
    // logging it.
    trace_.assign("[HWInterface] ProcessReceivedData: Processing byte ");
    appendDecimal(trace_, static_cast<long long>(index));
    trace_ += " of ";
    appendDecimal(trace_, static_cast<long long>(last));
    trace_ += " (value=";
    appendDecimal(trace_, b);
    trace_ += ')';
    WriteLog(3, trace_);
    trace_.assign("[HWInterface] ProcessReceivedData: Current processing mode: ");
    appendDecimal(trace_, static_cast<std::int32_t>(state_.mode));
    WriteLog(3, trace_);
}

void Decoder::report(const ReceivedMessage& message)
{
    switch (message.kind) {
    case MessageKind::None: return;
    case MessageKind::Value: {
        DMXResponse response;
        response.initWithChannel(message.channel, message.value);
        // A close while the listener holds the value (a nested loop) counts
        // it among the dropped: the listener hands it over only if the input
        // was not closed meanwhile (closes()).
        handingValue_ = true;
        notify(source::DMXValue, response);
        handingValue_ = false;
        return;
    }
    case MessageKind::Response: {
        DMXResponse response;
        response.initWithCode(message.code, message.channel, message.value);
        notify(source::DMXResponse, response);
        const ResponseCode& entry = responseCode(message.code);
        if (entry.follows == Follows::Unrecognised) {
            notify(source::DMXError, std::string(UnknownCommandError));
        } else if (!entry.error.empty()) {
            notify(source::DMXError, std::string(entry.error));
        }
        return;
    }
    case MessageKind::Version: {
        DMXVersion version;
        version.initWithMajor(message.versionByte / 16, message.versionByte & 0x0F, message.versionText);
        notify(source::DMXVersion, version);
        return;
    }
    }
}

}  // namespace quillon
