// The checkers that follow a whole run: the DMX-In ledger, the latency watch, the port's liveness.
#include "sim/Checks.h"

#include "driver/modMain.h"
#include "link/Decoder.h"
#include "link/PortWatch.h"
#include "link/Protocol.h"

#include <algorithm>
#include <cctype>

namespace quillon::sim {
namespace {

// How soon the log says that input was dropped: it says so at most once a
// second, and the decoding that notices may wait for the host's turn.
constexpr Time NoteTime = 1500 * Ms;

std::string ms(Time t) { return std::to_string(static_cast<double>(t) / 1000.0) + " ms"; }

// "... 123 bytes dropped ..." or "dropped 123 bytes": the bytes a log line
// says were dropped (0 when it says nothing of a drop).
std::size_t droppedBytesIn(const std::string& line)
{
    if (line.find("dropped") == std::string::npos) {
        return 0;
    }
    std::size_t total = 0;
    for (std::size_t at = line.find(" bytes"); at != std::string::npos; at = line.find(" bytes", at + 1)) {
        std::size_t begin = at;
        while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1])) != 0) {
            --begin;
        }
        if (begin < at) {
            total += static_cast<std::size_t>(std::stoull(line.substr(begin, at - begin)));
        }
    }
    return total;
}

}  // namespace

// ---------------------------------------------------------------------------
// What the interfaces sent, and what became of it

void InputLedger::sent(std::uint64_t message, int port, const std::vector<std::uint8_t>& bytes, Time at)
{
    if (messages_.size() < message) {
        messages_.resize(message);
    }
    Message& m = this->message(message);
    m.port = port;
    m.bytes = bytes;
    m.sentAt = at;
}

bool InputLedger::isValue(const Message& m) const
{
    return m.bytes.size() == 3 && responseCode(m.bytes[0]).follows == Follows::AddressAndValue;
}

int InputLedger::channelOf(const Message& m)
{
    return (m.bytes[0] == msg::DMXValueHigh ? ChannelsPerHalf : 0) + m.bytes[1] + FirstChannel;
}

std::string InputLedger::describe(const Message& m) const
{
    if (isValue(m)) {
        return "DMX-In " + std::to_string(channelOf(m)) + " = " + std::to_string(m.bytes[2]) + " (sent on COM" +
               std::to_string(m.port) + " at " + ms(m.sentAt) + ", read at byte " + std::to_string(m.firstRead) + ")";
    }
    return "message " + std::to_string(m.bytes.empty() ? 0 : m.bytes[0]) + " (sent on COM" + std::to_string(m.port) +
           " at " + ms(m.sentAt) + ")";
}

void InputLedger::read(const std::vector<ByteTag>& tags, std::optional<std::size_t> waiting, Time now)
{
    if (waiting && *waiting + tags.size() > Decoder::MaxWaitingBytes) {
        // The link drops the oldest of its input past the bound, and the
        // rest of the message the drop ends in.
        // Bytes already taken (decoded, or being handed over in a nested
        // loop) are not dropped: those waiting are, from the oldest on.
        cuts_.push_back({readTotal_ - *waiting, readTotal_ + tags.size() - Decoder::MaxWaitingBytes, now});
        if (!unnotedDrop_) {
            unnotedDrop_ = now;
        }
    }
    for (const ByteTag& tag : tags) {
        Message& m = message(tag.message);
        const std::uint64_t offset = readTotal_++;
        if (m.readCount == 0) {
            m.firstRead = offset;
            m.headLost = m.headLost || tag.index != 0;
        } else if (m.stream != streams_) {
            m.headLost = true;  // begun in the stream before: whole in neither
        }
        if (freshStream_ && tag.index != 0) {
            // The port opened while the interface was inside a message: the
            // protocol has no frame to find the next one by, so what is
            // decoded is not checked until the line is quiet.
            midStream_ = true;
            garbledAt_ = offset;
        }
        freshStream_ = false;
        m.unchecked = m.unchecked || midStream_ || unheard_;
        m.stream = streams_;
        ++m.readCount;
        m.lastRead = offset;
        if (tag.index + 1 != m.bytes.size()) {
            continue;  // not its last byte
        }
        if (isValue(m) && complete(m) && !m.unchecked) {
            pending_.push_back(tag.message);
        } else if (!isValue(m)) {
            readoutMessages_.push_back(tag.message);
        }
    }
}

void InputLedger::lost(const std::vector<ByteTag>& tags)
{
    for (const ByteTag& tag : tags) {
        Message& m = message(tag.message);
        if (m.readCount == 0) {
            m.headLost = true;
        }
    }
}

const InputLedger::Cut* InputLedger::overrunOf(const Message& m) const
{
    const auto cut = std::upper_bound(cuts_.begin(), cuts_.end(), m.firstRead,
                                      [](std::uint64_t at, const Cut& c) { return at < c.to; });
    return cut != cuts_.end() && m.lastRead >= cut->from ? &*cut : nullptr;
}

const char* InputLedger::cover(const Message& m) const
{
    if (overrunOf(m) != nullptr) {
        return "overrun";
    }
    if (m.lastRead < letGoCut_) {
        return "let go";
    }
    if (m.lastRead < switchOffCut_) {
        return "switch-off";
    }
    if (m.lastRead < closeCut_) {
        return "close";
    }
    return nullptr;
}

// Values that can no longer reach the host, since the input they were in
// was dropped: they are dropped, and owed to the log.
void InputLedger::dropCovered()
{
    for (; pendingFrom_ < pending_.size(); ++pendingFrom_) {
        Message& m = message(pending_[pendingFrom_]);
        const char* why = cover(m);
        if (why == nullptr) {
            return;
        }
        m.fate = Message::Fate::Dropped;
        if (std::string_view(why) == "overrun") {
            owe(m, overrunOf(m)->from, overrunOf(m)->at);
        } else if (std::string_view(why) == "switch-off") {
            owe(m, switchOffFrom_, switchOffAt_);
        } else if (std::string_view(why) == "close") {
            owe(m, closeFrom_, closeAt_);
        }
    }
}

// The newest value that matches and was dropped (by Disable or Term, with
// a link let go of, past the bound).
std::uint64_t InputLedger::droppedMatch(int channel, int value)
{
    for (std::size_t i = pendingFrom_; i-- > 0;) {
        const Message& m = message(pending_[i]);
        if (m.fate == Message::Fate::Dropped && channelOf(m) == channel && m.bytes[2] == value) {
            return pending_[i];
        }
    }
    return 0;
}

void InputLedger::handed(int channel, int value)
{
    const std::string what = "DMX-In " + std::to_string(channel) + " = " + std::to_string(value);
    if (off_) {
        fail_("dmx-in-after-disable", what + " reached the host after Disable or Term had returned");
        return;
    }
    // The decoder goes through its input in order: whatever was dropped
    // before this value was dropped already, and a value not handed before
    // it that nothing dropped is lost.
    dropCovered();
    std::size_t found = pendingFrom_;
    for (; found < pending_.size(); ++found) {
        const Message& m = message(pending_[found]);
        if (channelOf(m) == channel && m.bytes[2] == value) {
            break;
        }
    }
    if (found == pending_.size()) {
        if (midStream_) {
            return;  // garbled, or a value read in the garbled stretch
        }
        if (const std::uint64_t id = droppedMatch(channel, value); id != 0) {
            if (message(id).lastRead < switchOffCut_) {
                fail_("dmx-in-after-disable",
                      describe(message(id)) + ", read before Disable or Term returned, reached the host after it");
            } else {
                fail_("dmx-in-order", describe(message(id)) +
                                          " reached the host after the input it was in had gone (the port closed, "
                                          "the link that held it let go, or the bound dropped it)");
            }
            return;
        }
        fail_("dmx-in-order", what + " reached the host, which the interface did not send after the value before it");
        return;
    }
    if (found > pendingFrom_) {
        fail_("dmx-in-lost", describe(message(pending_[pendingFrom_])) +
                                 " was read by the plugin and never reached the host, and nothing dropped it: the "
                                 "host got " +
                                 what + " after it");
        return;
    }
    message(pending_[found]).fate = Message::Fate::Handed;
    pendingFrom_ = found + 1;
    if (pendingFrom_ > 4096) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingFrom_));
        pendingFrom_ = 0;
    }
}

void InputLedger::portClosed(Time now, std::size_t waiting)
{
    closeFrom_ = readTotal_ - std::min<std::uint64_t>(readTotal_, waiting);
    closeCut_ = readTotal_;
    if (closeCut_ > closeFrom_) {
        closes_.push_back({closeFrom_, closeCut_, now});
    }
    closeAt_ = now;
}

void InputLedger::logged(const std::string& line)
{
    const std::size_t dropped = droppedBytesIn(line);
    if (dropped > 0) {
        notedBytes_ += dropped;
        unnotedDrop_.reset();
    }
}

// A dropped value's bytes that still waited when the input went (from the
// read offset `from` on): those the log counts.
void InputLedger::owe(const Message& m, std::uint64_t from, Time at)
{
    const std::uint64_t first = std::max(m.firstRead, from);
    if (m.lastRead >= first) {
        owed_.emplace_back(at, static_cast<std::size_t>(m.lastRead + 1 - first));
    }
}

void InputLedger::switchedOff(Time now, std::size_t waiting)
{
    switchOffFrom_ = readTotal_ - std::min<std::uint64_t>(readTotal_, waiting);
    off_ = true;
    switchOffCut_ = readTotal_;
    switchOffAt_ = now;
    // The link closes its input whether or not the port was still open: a
    // port already lost (a cable, a failed write) closes no port, and what
    // waited is dropped all the same.
    if (switchOffCut_ > switchOffFrom_) {
        closes_.push_back({switchOffFrom_, switchOffCut_, now});
    }
}

void InputLedger::letGo()
{
    letGoCut_ = readTotal_;
    unnotedDrop_.reset();
}

void InputLedger::readoutsReset(bool all, std::size_t waiting)
{
    const std::uint64_t decoded = readTotal_ - std::min<std::uint64_t>(readTotal_, waiting);
    for (std::size_t i = 0; i < ReadoutCount; ++i) {
        if (all || i == VersionText) {
            resetAt_[i] = decoded;
        }
    }
}

void InputLedger::checkAccounted(std::size_t undecoded, Time now)
{
    dropCovered();
    if (pendingFrom_ < pending_.size() && message(pending_[pendingFrom_]).lastRead + undecoded < readTotal_) {
        fail_("dmx-in-lost", describe(message(pending_[pendingFrom_])) +
                                 " was read by the plugin and never reached the host, and nothing dropped it");
        return;
    }
    // The log says so at most once a second: drops of the last moments may
    // not be in it yet.
    std::size_t owed = 0;
    for (const auto& [at, bytes] : owed_) {
        owed += at + NoteTime < now ? bytes : 0;
    }
    if (notedBytes_ < owed) {
        fail_("dmx-in-unlogged", "DMX-In values of " + std::to_string(owed) +
                                     " bytes were dropped, and the log counted only " + std::to_string(notedBytes_) +
                                     " bytes dropped");
    }
}

void InputLedger::checkOverrunNoted(Time now, bool linkListens)
{
    if (!linkListens) {
        unnotedDrop_.reset();
        return;
    }
    if (unnotedDrop_ && now - *unnotedDrop_ > NoteTime) {
        fail_("overrun-note", "input has been dropped since " + ms(*unnotedDrop_) + " and the log has not said so");
    }
}

// The text `which` as a message sets it, if it sets that one.
std::optional<std::string> InputLedger::readoutOf(const Message& m, Readout which) const
{
    const std::uint8_t code = m.bytes.empty() ? 0 : m.bytes[0];
    switch (code) {
    case msg::MonitorNotStarted: return which == VersionText ? std::nullopt : std::optional<std::string>(NoDmxInText);
    case msg::Version: {
        if (which != VersionText) {
            return std::nullopt;
        }
        const std::uint8_t version = m.bytes.size() > 1 ? m.bytes[1] : 0;
        std::string text(m.bytes.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(m.bytes.size())),
                         m.bytes.end());
        if (!text.empty() && text.back() == '\0') {
            text.pop_back();
        }
        text.resize(std::min(text.size(), MaxVersionText));
        return "Version " + std::to_string(version / 16) + "." + std::to_string(version & 0x0F) + " - " + text;
    }
    case msg::StartCode:
        return which == StartCodeText ? std::optional<std::string>(std::to_string(m.bytes[1])) : std::nullopt;
    case msg::FrameRate:
        return which == RefreshRateText ? std::optional<std::string>(std::to_string(m.bytes[1]) + " Hz") : std::nullopt;
    case msg::LastChannelLow:
    case msg::LastChannelHigh:
        return which == HighestChannelText
                   ? std::optional<std::string>(std::to_string((code == msg::LastChannelHigh ? ChannelsPerHalf : 0) +
                                                               m.bytes[1] + FirstChannel))
                   : std::nullopt;
    default: return std::nullopt;
    }
}

void InputLedger::checkReadouts(const Readouts& shown, const std::string& where)
{
    static const char* const names[] = {"InterfaceVersionText", "LastStartCodeText", "HighestChannelText",
                                        "RefreshRateText"};
    if (midStream_) {
        return;
    }
    for (std::size_t i = 0; i < ReadoutCount; ++i) {
        const auto which = static_cast<Readout>(i);
        // A stream that opened inside a message since the reset may have
        // set any text (the protocol has no frame to find a message by):
        // only a whole message after it says what the read-out must be.
        const bool garbled = garbledAt_ && *garbledAt_ >= resetAt_[i];
        std::optional<std::string> expected;
        if (!garbled) {
            expected = i == VersionText ? NoInterfaceText : NoDmxInText;
        }
        for (const std::uint64_t id : readoutMessages_) {
            const Message& m = message(id);
            if (m.lastRead < resetAt_[i] || (garbled && m.lastRead < *garbledAt_)) {
                continue;
            }
            const std::optional<std::string> text = readoutOf(m, which);
            if (!text) {
                continue;
            }
            // What waited at a close may have been dropped with it.
            const bool dropped = overrunOf(m) != nullptr ||
                                 std::any_of(closes_.begin(), closes_.end(),
                                             [&](const Cut& c) { return m.lastRead >= c.from && m.lastRead < c.to; });
            const bool certain = complete(m) && !m.unchecked && !dropped;
            expected = certain ? text : std::nullopt;
        }
        if (expected && shown[i] != *expected) {
            fail_("readouts", where + " shows " + names[i] + " \"" + shown[i] + "\", and the interface last said \"" +
                                  *expected + "\"");
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// A value on a free line

void LatencyWatch::expect(int port, std::size_t session, int channel, int value, std::uint64_t set, Time deadline)
{
    expected_.push_back({port, session, channel, value, set, deadline});
}

void LatencyWatch::applied(int port, std::size_t session, int channel, std::uint64_t written)
{
    std::erase_if(expected_, [&](const Expected& e) {
        return e.port == port && e.session == session && e.channel == channel && written >= e.set;
    });
}

void LatencyWatch::check(Time now, const std::function<bool(int port, std::size_t session)>& sessionLive)
{
    for (const Expected& e : expected_) {
        if (e.deadline <= now && sessionLive(e.port, e.session)) {
            fail_("latency", "channel " + std::to_string(e.channel) + " = " + std::to_string(e.value) +
                                 ", set while nothing waited and the line was free, was not on the wire by " +
                                 ms(e.deadline));
            return;
        }
    }
    std::erase_if(expected_, [&](const Expected& e) { return e.deadline <= now; });
}

// ---------------------------------------------------------------------------
// A port that can be opened is open

void PortLiveness::arm(bool on)
{
    armed_ = on;
    openableSince_.reset();
}

void PortLiveness::look(Time now, int port, bool openable, bool open)
{
    if (!armed_ || open || !openable || port != port_) {
        port_ = port;
        openableSince_ = armed_ && openable && !open ? std::optional<Time>(now) : std::nullopt;
        return;
    }
    if (!openableSince_) {
        openableSince_ = now;
    }
    if (now - *openableSince_ > PortWatch::IntervalMs * Ms + Margin) {
        fail_("liveness", "COM" + std::to_string(port) + " could be opened since " + ms(*openableSince_) +
                              " and the link, enabled, has not opened it");
        openableSince_.reset();
    }
}

}  // namespace quillon::sim
