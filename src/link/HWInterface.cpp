// HWInterface: the link's port handling, its command senders and the way
// its parts meet.
#include "link/HWInterface.h"

#include "log/Log.h"
#include "platform/Platform.h"
#include "platform/SerialControl.h"

#include <algorithm>
#include <exception>

namespace quillon {
namespace {

std::string decimal(long long n) { return std::to_string(n); }

// Opening, closing and renumbering go through the platform, which may throw;
// the link swallows those failures and looks at the port's state instead.
bool safePortOpen(const SerialControl* control)
{
    try {
        return control != nullptr && control->portOpen();
    } catch (const std::exception&) {
        return false;
    }
}

void safeSetPortOpen(SerialControl* control, bool open)
{
    try {
        control->setPortOpen(open);
    } catch (const std::exception&) {
    }
}

void safeSetCommPort(SerialControl* control, int port)
{
    try {
        control->setCommPort(port);
    } catch (const std::exception&) {
    }
}

}  // namespace

HWInterface::HWInterface()
    : watch_({.lost = [this] { portLost(); }, .reopened = [this] { portReopened(); }}),
      decoder_([this](std::string_view Source, const NotifyInfo& Info) { Notify(Source, Info); }),
      receiving_(decoder_, [this] { return std::shared_ptr<const void>(weak_from_this().lock()); })
{}

HWInterface::~HWInterface()
{
    watch_.stop();
    letGoOfControl();
    comPort_ = 0;
}

void HWInterface::Notify(std::string_view Source, const NotifyInfo& Info)
{
    if (notify_) {
        // A copy, so that a listener may replace or clear the handler.
        NotifyHandler listener = notify_;
        listener(Source, Info);
    }
}

// ---------------------------------------------------------------------------
// Port handling

bool HWInterface::holdsControl() const { return comControl_ != nullptr && comControl_->heldBy(this); }

bool HWInterface::portOpen() const { return holdsControl() && safePortOpen(comControl_); }

// The port and the handlers are touched only while this link holds them: a
// link made later that took the control made this one let go first, and
// what is the newer link's stays its own.
void HWInterface::letGoOfControl()
{
    if (comControl_ == nullptr) {
        return;
    }
    SerialControl* control = comControl_;
    if (holdsControl()) {
        closePort();
        control->setReceiveHandler(nullptr);
        control->setWriteFailedHandler(nullptr);
    }
    commands_.attach(nullptr);
    watch_.attach(nullptr);
    receiving_.attach(nullptr, nullptr);
    control->release(this);
    comControl_ = nullptr;
}

void HWInterface::setComControl(SerialControl* control)
{
    const bool wasOpen = portOpen();
    letGoOfControl();
    comControl_ = control;
    if (control != nullptr) {
        // Another link that holds it lets go now, and stops watching.
        control->hold(this, [this] {
            watch_.stop();
            letGoOfControl();
        });
    }
    commands_.attach(control, this);
    watch_.attach(control);
    receiving_.attach(control, this);
    if (comControl_ != nullptr) {
        comControl_->setLineSettings(InterfaceLine);
        comControl_->setReceiveHandler([this] { receiving_.received(); });
        comControl_->setWriteFailedHandler([this](const std::string& reason) {
            commands_.clear();
            Notify(source::DMXError, "Unable to write to HW at port " + decimal(comPort_) + ": " + reason);
        });
    }
    if (comPort_ <= 0 || comControl_ == nullptr) {
        return;
    }
    safeSetCommPort(comControl_, comPort_);
    if (wasOpen) {
        init();
    }
}

void HWInterface::setComPort(std::uint8_t port)
{
    if (port == comPort_ || comControl_ == nullptr) {
        return;
    }
    const bool wasOpen = safePortOpen(comControl_);
    closePort();
    comPort_ = port;
    safeSetCommPort(comControl_, comPort_);
    if (wasOpen) {
        init();
    }
    // Another port: the old one is no longer waited for, and a new one that
    // did not open is not either.
    if (!safePortOpen(comControl_)) {
        watch_.stop();
    }
}

bool HWInterface::init()
{
    if (comControl_ == nullptr) {
        Notify(source::DMXError, std::string("Unable to open HW: no ComControl was set"));
        return false;
    }
    WriteLog(2, "[HWInterface] init: Trying to open port");
    const bool wasOpen = safePortOpen(comControl_);
    if (!wasOpen) {
        // Whatever waited was for a port that closed under the link (lost
        // before the watch looked): it is not sent to a fresh one.
        commands_.clear();
        safeSetPortOpen(comControl_, true);
    }
    const bool open = safePortOpen(comControl_);
    watch_.start(open);
    if (!open) {
        Notify(source::DMXError, "Unable to open HW at port " + decimal(comPort_) + ": port was not opened");
        logFailure("init");
        return false;
    }
    portOpened("init", !wasOpen);
    return true;
}

// A port that was already open goes on with the stream it was receiving: the
// decoder starts over only on a fresh one.
void HWInterface::portOpened(const std::string& routine, bool fresh)
{
    WriteLog(2, "[HWInterface] " + routine + ": Port opened");
    Notify(source::DMXDebug, "Opened HW at port " + decimal(comPort_));

    forgetCache();
    if (fresh) {
        decoder_.reset();
    }
    WriteLog(2, "[HWInterface] " + routine + ": Init completed");
}

void HWInterface::forgetCache()
{
    lastValues_.fill(0);
    known_.fill(false);
}

// One line saying what the port number stood for and why it is not open,
// e.g. "COM1 is /dev/ttyUSB0: Permission denied".
void HWInterface::logFailure(const std::string& routine)
{
    SerialControl::Failure failure;
    try {
        failure = comControl_->lastFailure();
    } catch (const std::exception&) {
    }
    if (failure.reason.empty()) {
        return;
    }
    const std::string device = failure.device.empty() ? std::string() : " is " + failure.device;
    WriteLog(2, "[HWInterface] " + routine + ": COM" + decimal(comPort_) + device + ": " + failure.reason);
}

void HWInterface::shutdown()
{
    watch_.stop();
    closePort();
}

void HWInterface::closePort()
{
    if (!holdsControl()) {
        commands_.clear();
        decoder_.close();
        return;
    }
    // What waits is at most about a universe: it all goes to the control,
    // which hands it to the device before the port closes.
    commands_.flush();
    if (portOpen()) {
        safeSetPortOpen(comControl_, false);
    }
    decoder_.close();
}

// ---------------------------------------------------------------------------
// A port that comes and goes

std::optional<std::uint8_t> HWInterface::wantedValue(int channel) const
{
    if (!isValidChannel(channel) || wanted_[static_cast<std::size_t>(channel - 1)] < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(wanted_[static_cast<std::size_t>(channel - 1)]);
}

// What waited for the line is gone with it; the reopening puts back the
// whole universe instead.
void HWInterface::portLost()
{
    commands_.clear();
    std::string reason;
    try {
        reason = comControl_->lastFailure().reason;
    } catch (const std::exception&) {
    }
    Notify(source::DMXError,
           "Lost HW at port " + decimal(comPort_) + ": " + (reason.empty() ? "port was closed" : reason));
    logFailure("retry");
}

// The interface may have come back without the values it had: after what
// Enable sends (its Reset included), every channel the host has set goes out
// with its newest value, through the queue, so nothing overtakes the Reset.
void HWInterface::portReopened()
{
    commands_.clear();
    portOpened("retry", true);
    const auto restore = wanted_;
    if (reopen_) {
        const std::function<void()> reopen = reopen_;
        reopen();
    }
    wanted_ = restore;
    if (!portOpen()) {
        return;
    }
    int channels = 0;
    for (int channel = FirstChannel; channel <= LastChannel; ++channel) {
        channels += wanted_[static_cast<std::size_t>(channel - 1)] >= 0 ? 1 : 0;
    }
    WriteLog(2, "[HWInterface] retry: Restoring " + decimal(channels) + " channel values");
    for (int channel = FirstChannel; channel <= LastChannel && portOpen(); ++channel) {
        const std::int16_t value = wanted_[static_cast<std::size_t>(channel - 1)];
        if (value < 0) {
            continue;
        }
        const auto index = static_cast<std::size_t>(channel - 1);
        lastValues_[index] = static_cast<std::uint8_t>(value);
        known_[index] = true;
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>(codeForChannel(SetChannelValue, channel)),
                                      addressByte(channel), static_cast<std::uint8_t>(value)};
        send(bytes, SetChannelValue, channel);
    }
}

// ---------------------------------------------------------------------------
// Output

void HWInterface::send(std::span<const std::uint8_t> bytes, std::int32_t command, std::int32_t channel)
{
    CommandQueue::Kind kind = CommandQueue::Kind::Fence;
    if (channel > 0) {
        kind = CommandQueue::Kind::Value;
    } else if (const CommandQueue::Kind known = CommandQueue::kindOf(command);
               bytes.size() == 1 && (known == CommandQueue::Kind::Question || known == CommandQueue::Kind::Reset)) {
        kind = known;
    }
    commands_.send(bytes, kind, channel);
}

void HWInterface::SendCommand(std::int32_t Command)
{
    if (!portOpen()) {
        return;
    }
    if (Command == EnableTx) {
        forgetCache();
    } else if (Command == ResetInterface) {
        // The interface forgets its universe: what the host set before is
        // no longer wanted there, and each channel goes out once more.
        forgetCache();
        wanted_.fill(-1);
    }
    if (traceWanted()) {
        WriteLog(3, "[HWInterface] SendCommand: Command=" + decimal(Command));
    }
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(Command)};
    send(bytes, Command, 0);
}

void HWInterface::SendCommandAddress(std::int32_t Command, std::int32_t Channel)
{
    if (!portOpen() || !isValidChannel(Channel)) {
        return;
    }
    const int code = codeForChannel(Command, Channel);
    const std::uint8_t address = addressByte(Channel);
    if (traceWanted()) {
        WriteLog(3, "[HWInterface] SendCommandAddress: Command=" + decimal(code) + ", Channel=" + decimal(address));
    }
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(code), address};
    send(bytes, code, 0);
}

void HWInterface::SendCommandValue(std::int32_t Command, std::uint8_t Value)
{
    if (!portOpen()) {
        return;
    }
    if (traceWanted()) {
        WriteLog(3, "[HWInterface] SendCommandValue: Command=" + decimal(Command) + ", Value=" + decimal(Value));
    }
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(Command), Value};
    send(bytes, Command, 0);
}

void HWInterface::SendCommandAddressValue(std::int32_t Command, std::int32_t Channel, std::uint8_t Value)
{
    if (Command == SetChannelValue && isValidChannel(Channel)) {
        wanted_[static_cast<std::size_t>(Channel - 1)] = Value;
    }
    if (!portOpen() || !isValidChannel(Channel)) {
        return;
    }
    if (Command == SetChannelValue) {
        const auto index = static_cast<std::size_t>(Channel - 1);
        std::uint8_t& cached = lastValues_[index];
        if (known_[index] && cached == Value) {
            WriteLog(2, "[HWInterface] SendCommandAddressValue: Channel " + decimal(Channel) + " is already at value " +
                            decimal(Value) + ", skipping");
            return;
        }
        cached = Value;
        known_[index] = true;
    }
    const int code = codeForChannel(Command, Channel);
    const std::uint8_t address = addressByte(Channel);
    if (traceWanted()) {
        WriteLog(3, "[HWInterface] SendCommandAddressValue: Command=" + decimal(code) +
                        ", Channel=" + decimal(address) + ", Value=" + decimal(Value));
    }
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(code), address, Value};
    // Only channel values may take the place of an older waiting value.
    send(bytes, code, Command == SetChannelValue ? Channel : 0);
}

std::string_view HWInterface::responseText(std::uint8_t code) { return responseCode(code).text; }

std::string HWInterface::lookupResponse(const std::uint8_t& Response)
{
    std::string text(responseText(Response));
    WriteLog(2, "[HWInterface] lookupResponse: Response code " + decimal(Response) + "=" + text);
    return text;
}

// ---------------------------------------------------------------------------
// Input

void HWInterface::ProcessReceivedData(std::span<const std::uint8_t> buffer) { decoder_.decodeAll(buffer); }

}  // namespace quillon
