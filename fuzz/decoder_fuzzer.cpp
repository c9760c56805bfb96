// The receive decoder against any bytes the interface (or a noisy line) can
// send, cut into any batches. Besides not crashing it must hold:
//   - DMX-In values always name a channel 1..512 and carry code 0xFE;
//   - the highest-channel answers name a channel 1..512, other answers none;
//   - the version text never grows past 99 characters;
//   - how the bytes are cut into batches, and whether a batch arrives while
//     another is being decoded, changes nothing in what is reported (as long
//     as what waits stays within the waiting input's bound);
//   - past the bound, the dropping decoder agrees with the same decoder fed
//     byte by byte (DecoderDifferential.h), over ports, cuts, batches and
//     reopens that the same bytes choose.
#include "link/HWInterface.h"
#include "support/DecoderDifferential.h"
#include "support/TestPlatform.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillon::fuzz {
namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "decoder invariant broken: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what)
{
    if (!ok) {
        fail(what);
    }
}

bool carriesChannel(std::uint8_t code) { return code == msg::LastChannelLow || code == msg::LastChannelHigh; }

// Checks one notification and returns it as text for the comparison.
std::string checked(const HWInterface& link, std::string_view source, const NotifyInfo& info)
{
    check(link.VersionText().size() <= MaxVersionText, "version text over 99 characters");
    check(link.ProcessingMode() >= DecoderState::WaitCode && link.ProcessingMode() <= DecoderState::WaitValue,
          "processing mode out of range");
    std::string text(source);
    if (source == source::DMXValue) {
        const auto* r = std::get_if<DMXResponse>(&info);
        check(r != nullptr, "DMXValue without a DMXResponse");
        check(r->getCode() == msg::DMXValueLow, "DMXValue with a code other than 0xFE");
        check(isValidChannel(r->getChannel()), "DMXValue channel outside 1..512");
        text += ' ' + std::to_string(r->getChannel()) + ' ' + std::to_string(r->getValue());
    } else if (source == source::DMXResponse) {
        const auto* r = std::get_if<DMXResponse>(&info);
        check(r != nullptr, "DMXResponse without a DMXResponse");
        if (carriesChannel(r->getCode())) {
            check(isValidChannel(r->getChannel()), "highest channel outside 1..512");
        } else {
            check(r->getChannel() == 0, "a channel on an answer that carries none");
        }
        text += ' ' + std::to_string(r->getCode()) + ' ' + std::to_string(r->getChannel()) + ' ' +
                std::to_string(r->getValue());
    } else if (source == source::DMXVersion) {
        const auto* v = std::get_if<DMXVersion>(&info);
        check(v != nullptr, "DMXVersion without a DMXVersion");
        check(v->getString().size() <= MaxVersionText, "version text over 99 characters");
        check(v->getMajor() >= 0 && v->getMajor() <= 15 && v->getMinor() >= 0 && v->getMinor() <= 15,
              "version numbers outside a nibble");
        text += ' ' + std::to_string(v->getMajor()) + '.' + std::to_string(v->getMinor()) + ' ' + v->getString();
    } else if (source == source::DMXError) {
        const auto* e = std::get_if<std::string>(&info);
        check(e != nullptr, "DMXError without a text");
        check(*e == "DMX Framing Error" || *e == "Hardware Overflow Error" || *e == "Unknown command" ||
                  e->starts_with("Input overrun: "),
              "unexpected error text");
        text += ' ' + *e;
    } else {
        fail("unexpected source from the decoder");
    }
    return text;
}

}  // namespace
}  // namespace quillon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quillon;
    using namespace quillon::fuzz;

    FuzzedDataProvider input(data, size);
    const bool nested = input.ConsumeBool();
    std::vector<std::vector<std::uint8_t>> batches;
    std::vector<std::uint8_t> stream;
    while (input.remaining_bytes() > 0) {
        const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(1, 64);
        batches.push_back(input.ConsumeBytes<std::uint8_t>(length));
        stream.insert(stream.end(), batches.back().begin(), batches.back().end());
    }

    // One test backend for the whole run, so every byte goes through the
    // log (to memory in this build).
    static test::TestPlatform logging;

    // The whole stream in one batch.
    std::vector<std::string> whole;
    {
        HWInterface link;
        link.setNotifyHandler([&](std::string_view s, const NotifyInfo& i) { whole.push_back(checked(link, s, i)); });
        link.ProcessReceivedData(stream);
    }

    // The same bytes in the fuzzer's batches; with `nested`, each later batch
    // arrives from inside the listener of the first notification that
    // follows, as a nested event loop would deliver it.
    std::vector<std::string> split;
    {
        HWInterface link;
        std::size_t next = 0;
        link.setNotifyHandler([&](std::string_view s, const NotifyInfo& i) {
            split.push_back(checked(link, s, i));
            if (nested && next < batches.size()) {
                link.ProcessReceivedData(batches[next++]);
            }
        });
        while (next < batches.size()) {
            link.ProcessReceivedData(batches[next++]);
        }
        check(link.VersionText().size() <= MaxVersionText, "version text over 99 characters");
    }

    // Batches that arrive inside a listener wait; past the waiting input's
    // bound the oldest are dropped, so only a stream within the bound must
    // come out the same. One call with everything never drops.
    if (!nested || stream.size() <= Decoder::MaxWaitingBytes) {
        check(whole == split, "the batches changed what was reported");
    }

    // The same bytes as the choices of a schedule with drops; once they are
    // used up every choice is its lowest.
    FuzzedDataProvider choices(data, size);
    const std::string difference = test::compareDroppingDecoder(
        [&](std::size_t lo, std::size_t hi) { return choices.ConsumeIntegralInRange<std::size_t>(lo, hi); });
    if (!difference.empty()) {
        std::fprintf(stderr, "%s\n", difference.c_str());
        fail("the dropping decoder differs from the byte-by-byte one");
    }
    return 0;
}
