// CommandQueue: writing commands at once or holding them back while the line
// is behind.
#include "link/CommandQueue.h"

#include "platform/SerialControl.h"

#include <algorithm>
#include <exception>

namespace quillon {

// Writes a command straight to the serial control while nothing waits and the line is nearly
// empty; otherwise send queues it and either pumps or asks the control for a drained callback.
// That callback runs pump again, which asks anew while entries remain. Entries carry running
// numbers from base_, so moving base_ forward outdates the remembered slots without touching the
// tables. Exceptions from the control stop here and read as an empty line or a closed port.
CommandQueue::~CommandQueue() { attach(nullptr); }

CommandQueue::Kind CommandQueue::kindOf(int code)
{
    switch (code) {
    case SetChannelValue: return Kind::Value;
    case NoOperation:
    case QueryVersion:
    case QueryLastChannel:
    case QueryFrameRate:
    case QueryStartCode: return Kind::Question;
    case ResetInterface: return Kind::Reset;
    default: return Kind::Fence;
    }
}

void CommandQueue::attach(SerialControl* control, const void* holder)
{
    // Has to run before control_ and holder_ change, since it takes the drained handler, which
    // captures this, off the old control.
    clear();
    control_ = control;
    holder_ = holder;
}

bool CommandQueue::ours() const { return control_ != nullptr && (holder_ == nullptr || control_->heldBy(holder_)); }

bool CommandQueue::portOpen() const
{
    try {
        return ours() && control_->portOpen();
    } catch (const std::exception&) {
        return false;
    }
}

std::size_t CommandQueue::onLine() const
{
    try {
        return control_->bytesToWrite();
    } catch (const std::exception&) {
        // Zero lets pump go on to its portOpen check, which clears the queue if the port is gone,
        // instead of waiting for a drain.
        return 0;
    }
}

void CommandQueue::write(const Waiting& command)
{
    try {
        control_->output(std::span<const std::uint8_t>(command.bytes.data(), command.size));
    } catch (const std::exception&) {
        // A device that fails a write is gone; the control closes itself.
    }
}

void CommandQueue::send(std::span<const std::uint8_t> bytes, Kind kind, int channel)
{
    if (!ours() || bytes.empty() || bytes.size() > 3) {
        return;
    }
    // slot_ is indexed by channel - 1, so a value with an invalid channel is queued as a fence and
    // never looked up there.
    if (kind == Kind::Value && !isValidChannel(channel)) {
        kind = Kind::Fence;
    }
    Waiting entry;
    std::copy(bytes.begin(), bytes.end(), entry.bytes.begin());
    entry.size = static_cast<std::uint8_t>(bytes.size());
    entry.kind = kind;
    entry.channel = static_cast<std::int16_t>(kind == Kind::Value ? channel : 0);
    if (queue_.empty() && onLine() < BehindBytes) {
        write(entry);
        return;
    }

    if (kind == Kind::Value) {
        const std::uint64_t slot = slot_[static_cast<std::size_t>(channel - 1)];
        // With the channel's value as number 4 and a fence as number 5, fence_ is 6 and the test
        // fails, so the newer value queues behind the fence.
        if (slot != 0 && slot - 1 >= base_ && slot - 1 >= fence_) {
            // The channel's value still waits and no fence came after it:
            // the newer value takes its place.
            queue_[static_cast<std::size_t>(slot - 1 - base_)] = entry;
            return;
        }
    } else if (kind == Kind::Question) {
        const std::uint64_t slot = question_[bytes[0]];
        if (slot != 0 && slot - 1 >= base_) {
            return;  // already asked; the answer will be the same
        }
    } else if (kind == Kind::Reset) {
        dropValues();
    }
    push(entry);
    if (onLine() < BehindBytes) {
        pump();
    } else {
        askForDrain();
    }
}

void CommandQueue::push(const Waiting& entry)
{
    const std::uint64_t number = base_ + queue_.size();
    queue_.push_back(entry);
    bytes_ += entry.size;
    if (entry.kind == Kind::Value) {
        slot_[static_cast<std::size_t>(entry.channel - 1)] = number + 1;
    } else if (entry.kind == Kind::Question) {
        question_[entry.bytes[0]] = number + 1;
    } else {
        fence_ = number + 1;
    }
}

// Renumbers what stays, so no slot points at a dropped value.
void CommandQueue::dropValues()
{
    std::deque<Waiting> kept;
    for (const Waiting& w : queue_) {
        if (w.kind != Kind::Value) {
            kept.push_back(w);
        }
    }
    // Outdates every remembered slot: with base_ 10 and three entries, those kept are numbered
    // again from 13.
    base_ += queue_.size();
    fence_ = base_;
    queue_.clear();
    bytes_ = 0;
    for (const Waiting& w : kept) {
        push(w);
    }
}

void CommandQueue::popFront()
{
    bytes_ -= queue_.front().size;
    queue_.pop_front();
    ++base_;
}

void CommandQueue::pump()
{
    while (!queue_.empty() && onLine() < AheadBytes) {
        if (!portOpen()) {
            // The device went away with commands waiting: they have nowhere to go.
            clear();
            return;
        }
        const Waiting next = queue_.front();
        popFront();
        write(next);
    }
    if (!queue_.empty()) {
        askForDrain();
    }
}

void CommandQueue::askForDrain()
{
    if (drainAsked_) {
        return;
    }
    drainAsked_ = true;
    control_->setDrainedHandler([this] {
        // Cleared before pump, which may have to ask again; left set, askForDrain would return
        // early and the remaining entries would stall.
        drainAsked_ = false;
        pump();
    });
    try {
        control_->requestDrained(LowMarkBytes);
    } catch (const std::exception&) {
        drainAsked_ = false;
    }
}

void CommandQueue::forgetDrain()
{
    // Once another holder has the control, its drained handler may be that holder's, so it is left
    // alone.
    if (drainAsked_ && ours()) {
        control_->setDrainedHandler(nullptr);
    }
    drainAsked_ = false;
}

void CommandQueue::flush()
{
    forgetDrain();
    // Unlike pump, this ignores how much is already on the line.
    while (!queue_.empty() && portOpen()) {
        const Waiting next = queue_.front();
        popFront();
        write(next);
    }
    clear();
}

void CommandQueue::clear()
{
    forgetDrain();
    base_ += queue_.size();
    queue_.clear();
    bytes_ = 0;
    fence_ = base_;
}

}  // namespace quillon
