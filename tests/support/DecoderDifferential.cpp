// The bounded receive decoder against the byte-by-byte one, over streams made from a pick.
#include "support/DecoderDifferential.h"

#include "link/Decoder.h"
#include "link/Protocol.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

namespace quillon::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds port streams from a pick, decodes them twice and compares what the two passes report. The
// reference pass decodes each byte before the next is fed, and keeps for each byte its reports and
// the number of its message. The second pass feeds whole batches to a bounded decoder and works
// out from its waiting count which bytes were lost. Those losses, looked up through the message
// numbers, decide which reference reports must appear. Both passes name a byte by its place in all
// the ports joined end to end.
constexpr std::string_view OverrunNote = "DMXError Input overrun: ";

// Flattens a report to one line, so reports of both decoders compare as plain strings. A kind of
// info not handled here leaves only the source.
std::string render(std::string_view source, const NotifyInfo& info)
{
    std::ostringstream out;
    out << source;
    if (const auto* r = std::get_if<DMXResponse>(&info)) {
        out << ' ' << int(r->getCode()) << ' ' << r->getChannel() << ' ' << int(r->getValue());
    } else if (const auto* v = std::get_if<DMXVersion>(&info)) {
        out << ' ' << v->getMajor() << '.' << v->getMinor() << " '" << v->getString() << "'";
    } else if (const auto* text = std::get_if<std::string>(&info)) {
        out << ' ' << *text;
    }
    return out.str();
}

// One whole message; half of them DMX-In values, the rest any code with what
// the code table says follows it. Address and value bytes take any value,
// message codes included.
Bytes message(const Pick& pick, std::size_t longestText)
{
    const auto any = [&] { return static_cast<std::uint8_t>(pick(0, 255)); };
    const std::uint8_t code = pick(0, 1) == 0 ? std::uint8_t{msg::DMXValueLow} : any();
    Bytes out{code};
    switch (responseCode(code).follows) {
    case Follows::AddressAndValue: out.insert(out.end(), {any(), any()}); break;
    case Follows::Address:
    case Follows::Value: out.push_back(any()); break;
    case Follows::VersionAndText: {
        out.push_back(any());
        // The caller passes twice the bound, so one message can outgrow the bound by itself: with
        // bound 4 the text has up to 8 bytes and the message up to 11. Text bytes start at 1
        // because a zero ends the text.
        const std::size_t length = pick(0, longestText);
        for (std::size_t i = 0; i < length; ++i) {
            out.push_back(static_cast<std::uint8_t>(pick(1, 255)));
        }
        out.push_back(0);
        break;
    }
    case Follows::Nothing:
    case Follows::Unrecognised: break;
    }
    return out;
}

// Each port's bytes: whole messages, the last one maybe cut short (the
// cable pulled mid-message).
std::vector<Bytes> makePorts(const Pick& pick, std::size_t bound)
{
    std::vector<Bytes> ports(pick(1, 8));
    for (Bytes& port : ports) {
        Bytes last;
        for (std::size_t count = pick(0, 24); count > 0; --count) {
            last = message(pick, 2 * bound);
            port.insert(port.end(), last.begin(), last.end());
        }
        // The cut takes at least one byte and leaves at least the code: a three-byte message loses
        // one or two. A one-byte message cannot be cut.
        if (last.size() > 1 && pick(0, 3) != 0) {
            port.resize(port.size() - pick(1, last.size() - 1));
        }
    }
    return ports;
}

struct Reference {
    std::vector<std::vector<std::string>> notesAt;  // per byte, what its decoding reported
    std::vector<std::size_t> messageOf;             // per byte, the message it belongs to
    std::size_t messages = 0;
};

Reference decodeByteByByte(const std::vector<Bytes>& ports)
{
    Reference ref;
    Decoder reference([&](std::string_view s, const NotifyInfo& i) { ref.notesAt.back().push_back(render(s, i)); });
    for (const Bytes& port : ports) {
        reference.reset();
        for (std::size_t i = 0; i < port.size(); ++i) {
            // Asked before the byte is fed, WaitCode means this byte opens a message. A port's
            // first byte opens one whatever the mode. Numbers start at 1: a DMX-In value and then
            // a lone code give 1 1 1 2.
            if (i == 0 || reference.ProcessingMode() == DecoderState::WaitCode) {
                ++ref.messages;
            }
            ref.messageOf.push_back(ref.messages);
            // The entry must exist before the byte is decoded, since the callback writes to the
            // last one.
            ref.notesAt.emplace_back();
            reference.receive(std::span(port).subspan(i, 1));
            reference.decodeWaiting(1);
        }
    }
    return ref;
}

std::string describe(std::size_t bound, const std::vector<Bytes>& ports, const std::vector<std::string>& expected,
                     const std::vector<std::string>& got, std::size_t expectedDropped, std::size_t dropped)
{
    std::ostringstream out;
    out << "bound " << bound << ", ports of";
    for (const Bytes& port : ports) {
        out << ' ' << port.size();
    }
    out << " bytes: ";
    // The mismatch stops at the end of the shorter list, so a missing or extra report shows as
    // "nothing". With equal lists only the byte counts can differ.
    const auto [e, g] = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
    if (e != expected.end() || g != got.end()) {
        out << "report " << (e - expected.begin()) << " expected '" << (e == expected.end() ? "nothing" : *e)
            << "', got '" << (g == got.end() ? "nothing" : *g) << "'";
    } else {
        out << "dropped bytes noted " << dropped << ", expected " << expectedDropped;
    }
    return out.str();
}

}  // namespace

std::string compareDroppingDecoder(const Pick& pick)
{
    const std::size_t bound = pick(4, 48);
    const std::vector<Bytes> ports = makePorts(pick, bound);
    const Reference ref = decodeByteByByte(ports);

    std::vector<std::string> got;
    std::size_t noted = 0;
    Decoder dropping(
        [&](std::string_view s, const NotifyInfo& i) {
            const std::string text = render(s, i);
            // Drop notes stay out of the compared reports; the number after the prefix is added up
            // instead.
            if (text.starts_with(OverrunNote)) {
                noted += std::stoul(text.substr(OverrunNote.size()));
            } else {
                got.push_back(text);
            }
        },
        bound);
    // Which bytes the bound dropped, by their place in the whole input.
    std::vector<bool> dropped(ref.messageOf.size(), false);
    // Place of the oldest byte still waiting. Drops and decoding both move it on, and it is not
    // set back between ports: the sums rely on bytes leaving in arrival order and on reset()
    // keeping those that wait.
    std::size_t taken = 0;
    for (const Bytes& port : ports) {
        dropping.reset();
        for (std::size_t at = 0; at < port.size();) {
            // A batch of up to twice the bound can overrun even an empty buffer.
            const std::size_t n = std::min(port.size() - at, pick(1, 2 * bound));
            const std::size_t before = dropping.waitingBytes();
            dropping.receive(std::span(port).subspan(at, n));
            at += n;
            // What waited before plus what came, less what waits now, was dropped: 6 waiting, a
            // batch of 5 and 8 left means 3 lost, the next three places.
            for (std::size_t lost = before + n - dropping.waitingBytes(); lost > 0; --lost) {
                dropped[taken++] = true;
            }
            // Counted afresh, so that bytes taken by decoding move the place on without being
            // marked as dropped.
            const std::size_t waiting = dropping.waitingBytes();
            // Often nothing is decoded between batches, so drops come.
            dropping.decodeWaiting(pick(0, 1) == 0 ? 0 : pick(0, bound));
            taken += waiting - dropping.waitingBytes();
        }
    }
    dropping.reset();
    while (dropping.decodeWaiting(bound)) {
    }

    constexpr std::size_t None = std::numeric_limits<std::size_t>::max();
    // Indexed by message number, so entry 0 stays unused.
    std::vector<std::size_t> firstDropped(ref.messages + 1, None);
    for (std::size_t p = 0; p < dropped.size(); ++p) {
        if (dropped[p]) {
            firstDropped[ref.messageOf[p]] = std::min(firstDropped[ref.messageOf[p]], p);
        }
    }
    std::vector<std::string> expected;
    std::size_t expectedDropped = 0;
    for (std::size_t p = 0; p < ref.messageOf.size(); ++p) {
        const std::size_t first = firstDropped[ref.messageOf[p]];
        // A message with any drop is expected to report nothing. If it fills places 10 to 12 and
        // 11 was dropped, 11 and 12 count towards the notes, but 10 does not.
        if (first == None) {
            expected.insert(expected.end(), ref.notesAt[p].begin(), ref.notesAt[p].end());
        } else if (p >= first) {
            ++expectedDropped;
        }
    }
    if (got == expected && noted == expectedDropped) {
        return {};
    }
    return describe(bound, ports, expected, got, expectedDropped, noted);
}

}  // namespace quillon::test
