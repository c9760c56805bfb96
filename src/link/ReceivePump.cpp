// ReceivePump: the receive event's turns, and the follow-up that gives the
// host its share between them.
#include "link/ReceivePump.h"

#include "link/Decoder.h"
#include "platform/Platform.h"
#include "platform/SerialControl.h"

#include <algorithm>
#include <exception>

namespace quillon {
namespace {

// The platform's clock (a simulation runs its own); the system's without one.
std::chrono::steady_clock::time_point now()
{
    return hasPlatform() ? platform().now() : std::chrono::steady_clock::now();
}

}  // namespace

ReceivePump::ReceivePump(Decoder& decoder, KeepAlive keepAlive) : decoder_(decoder), keepAlive_(std::move(keepAlive)) {}

ReceivePump::~ReceivePump() { stopFollowUp(); }

void ReceivePump::attach(SerialControl* control, const void* holder)
{
    stopFollowUp();
    control_ = control;
    holder_ = holder;
    if (control == nullptr || more_) {
        return;
    }
    try {
        more_ = platform().createTimer();
        more_->setInterval(1);
        more_->setHandler([this] {
            const std::shared_ptr<const void> alive = keepAlive_ ? keepAlive_() : nullptr;
            decodeMore();
        });
    } catch (const std::exception&) {
        // Without a timer each receive event decodes everything waiting.
        more_.reset();
    }
}

bool ReceivePump::ours() const { return control_ != nullptr && control_->heldBy(holder_); }

std::vector<std::uint8_t> ReceivePump::input() { return ours() ? control_->input() : std::vector<std::uint8_t>(); }

void ReceivePump::stopFollowUp()
{
    if (more_) {
        more_->setEnabled(false);
    }
}

void ReceivePump::received()
{
    const std::shared_ptr<const void> alive = keepAlive_ ? keepAlive_() : nullptr;
    const std::chrono::steady_clock::time_point at = more_ ? now() : std::chrono::steady_clock::time_point{};
    const std::vector<std::uint8_t> bytes = input();
    if (bytes.empty()) {
        return;
    }
    decoder_.receive(bytes);
    if (more_ && (more_->enabled() || hostUntil_ - at >= MinHostShare)) {
        // The host's share after the last turn is not over: the bytes wait
        // for the follow-up, and the time this event held the thread is
        // added to the host's share.
        hostUntil_ += now() - at;
        if (!more_->enabled()) {
            followUpIn(hostUntil_ - now());
        }
        return;
    }
    decodeMore();
}

void ReceivePump::followUpIn(std::chrono::steady_clock::duration wait)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    // Armed afresh, so the wait counts from now on every backend.
    more_->setEnabled(false);
    more_->setInterval(static_cast<int>(std::clamp<std::int64_t>(ms, 1, MaxFollowUpMs)));
    more_->setEnabled(true);
}

void ReceivePump::decodeMore()
{
    if (!ours()) {
        stopFollowUp();
        return;
    }
    // Bytes that came while a listener held a nested loop (a message box)
    // may raise no new receive event: they join the waiting input here.
    if (decoder_.decoding()) {
        // A nested loop inside a listener: the decode under way takes the
        // new bytes in turn, and comes back for more itself if it must (a
        // timer left running here would spin for as long as the
        // listener's box stays open).
        decoder_.receive(input());
        stopFollowUp();
        return;
    }
    const std::chrono::steady_clock::time_point start = now();
    if (more_ && hostUntil_ - start >= MinHostShare) {
        // Receive events since the follow-up was set took some of the
        // host's share: it comes back once the host has had all of it.
        followUpIn(hostUntil_ - start);
        return;
    }
    const bool more = decodeTurn(start);
    if (!ours()) {
        return;
    }
    // The host gets at least as long as the turn took before the next one
    // (up to the longest follow-up).
    const std::chrono::steady_clock::time_point end = now();
    hostUntil_ =
        end + std::min<std::chrono::steady_clock::duration>(end - start, std::chrono::milliseconds(MaxFollowUpMs));
    if (!more_) {
        return;
    }
    if (more) {
        followUpIn(end - start);
    } else {
        more_->setEnabled(false);
    }
}

// Light input is decoded whole, late bytes included; a turn that uses up a
// batch's budget leaves the rest for after the host's share. True when input
// is left for a follow-up.
bool ReceivePump::decodeTurn(std::chrono::steady_clock::time_point start)
{
    for (int round = 0;; ++round) {
        const bool more = decoder_.decodeWaiting(BatchBytes, BatchTime);
        if (!ours()) {
            return false;
        }
        const std::vector<std::uint8_t> late = input();
        decoder_.receive(late);
        if (!more && late.empty()) {
            return false;
        }
        if (more_ && (more || round >= MaxRounds || now() - start >= TurnTime)) {
            return true;
        }
    }
}

}  // namespace quillon
