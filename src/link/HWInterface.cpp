#include "link/HWInterface.h"

#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/SerialControl.h"
#include "platform/Timer.h"

#include <algorithm>
#include <charconv>
#include <exception>

namespace quillon {
namespace {

std::string decimal(long long n) { return std::to_string(n); }

void appendDecimal(std::string& to, long long n)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    to.append(digits, end);
}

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

HWInterface::~HWInterface()
{
    watch_.reset();
    closePort();
    if (comControl_ != nullptr) {
        comControl_->setWriteFailedHandler(nullptr);
    }
    comControl_ = nullptr;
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

bool HWInterface::portOpen() const { return safePortOpen(comControl_); }

void HWInterface::setComControl(SerialControl* Control)
{
    bool wasOpen = false;
    if (comControl_ != nullptr) {
        wasOpen = safePortOpen(comControl_);
        closePort();
        comControl_->setWriteFailedHandler(nullptr);
    }
    comControl_ = Control;
    if (comControl_ != nullptr) {
        comControl_->setWriteFailedHandler([this](const std::string& reason) {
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

void HWInterface::setComPort(std::uint8_t ComPort)
{
    if (ComPort == comPort_ || comControl_ == nullptr) {
        return;
    }
    const bool wasOpen = safePortOpen(comControl_);
    closePort();
    comPort_ = ComPort;
    safeSetCommPort(comControl_, comPort_);
    if (wasOpen) {
        init();
    }
    // Another port: the old one is no longer waited for, and a new one that
    // did not open is not either.
    if (!safePortOpen(comControl_)) {
        watchPort(false);
    }
}

bool HWInterface::init()
{
    if (comControl_ == nullptr) {
        Notify(source::DMXError, std::string("Unable to open HW: no ComControl was set"));
        return false;
    }
    WriteLog(2, "[HWInterface] init: Trying to open port");
    if (!safePortOpen(comControl_)) {
        safeSetPortOpen(comControl_, true);
    }
    watchPort(true);
    if (!safePortOpen(comControl_)) {
        wasOpen_ = false;
        Notify(source::DMXError, "Unable to open HW at port " + decimal(comPort_) + ": port was not opened");
        logFailure("init");
        return false;
    }
    portOpened("init");
    return true;
}

void HWInterface::portOpened(const std::string& routine)
{
    wasOpen_ = true;
    WriteLog(2, "[HWInterface] " + routine + ": Port opened");
    Notify(source::DMXDebug, "Opened HW at port " + decimal(comPort_));

    LastValues_.fill(0);
    ProcessingMode_ = DecoderState::WaitCode;
    VersionText_.clear();
    WriteLog(2, "[HWInterface] " + routine + ": Init completed");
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
    watchPort(false);
    closePort();
}

// ---------------------------------------------------------------------------
// A port that comes and goes

bool HWInterface::watchingPort() const { return watching_; }

std::optional<std::uint8_t> HWInterface::wantedValue(int channel) const
{
    if (!isValidChannel(channel) || wanted_[static_cast<std::size_t>(channel - 1)] < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(wanted_[static_cast<std::size_t>(channel - 1)]);
}

void HWInterface::watchPort(bool on)
{
    watching_ = on;
    if (!on) {
        if (watch_) {
            watch_->setEnabled(false);
        }
        return;
    }
    if (!watch_) {
        try {
            watch_ = platform().createTimer();
        } catch (const std::exception&) {
            // No timer to be had: the port is then opened by Enable only.
            watching_ = false;
            return;
        }
        watch_->setInterval(RetryIntervalMs);
        watch_->setHandler([this] { lookAtPort(); });
    }
    if (!watch_->enabled()) {
        watch_->setEnabled(true);
    }
}

// Once a second while watching: note a port that was lost, and try to open
// one that is closed. A try that fails says nothing; the log has had the
// reason once already.
void HWInterface::lookAtPort()
{
    if (!watching_ || comControl_ == nullptr) {
        return;
    }
    if (safePortOpen(comControl_)) {
        wasOpen_ = true;
        return;
    }
    if (wasOpen_) {
        wasOpen_ = false;
        // What waited for the line is gone with it; the reopening puts back
        // the whole universe instead.
        closePort();
        std::string reason;
        try {
            reason = comControl_->lastFailure().reason;
        } catch (const std::exception&) {
        }
        Notify(source::DMXError,
               "Lost HW at port " + decimal(comPort_) + ": " + (reason.empty() ? "port was closed" : reason));
        logFailure("retry");
        if (!watching_) {
            return;
        }
    }
    safeSetPortOpen(comControl_, true);
    if (!safePortOpen(comControl_)) {
        return;
    }
    portOpened("retry");
    if (reopen_) {
        const std::function<void()> reopen = reopen_;
        reopen();
    }
    restoreUniverse();
}

// Every channel the host has set goes out with its newest value, in one
// write, whatever LastValues_ held: the interface may have come back without
// the values it had.
void HWInterface::restoreUniverse()
{
    if (!portOpen()) {
        return;
    }
    std::vector<std::uint8_t> bytes;
    int channels = 0;
    for (int channel = FirstChannel; channel <= LastChannel; ++channel) {
        const std::int16_t value = wanted_[static_cast<std::size_t>(channel - 1)];
        if (value < 0) {
            continue;
        }
        LastValues_[static_cast<std::size_t>(channel - 1)] = static_cast<std::uint8_t>(value);
        bytes.push_back(static_cast<std::uint8_t>(codeForChannel(SetChannelValue, channel)));
        bytes.push_back(addressByte(channel));
        bytes.push_back(static_cast<std::uint8_t>(value));
        ++channels;
    }
    WriteLog(2, "[HWInterface] retry: Restoring " + decimal(channels) + " channel values");
    if (!bytes.empty()) {
        write(bytes);
    }
}

// ---------------------------------------------------------------------------
// Output

void HWInterface::write(std::span<const std::uint8_t> bytes)
{
    try {
        comControl_->output(bytes);
    } catch (const std::exception&) {
        // A device that fails a write is gone; the control closes itself.
    }
}

std::size_t HWInterface::queuedOnLine() const
{
    try {
        return comControl_->bytesToWrite();
    } catch (const std::exception&) {
        return 0;
    }
}

std::size_t HWInterface::pendingBytes() const
{
    std::size_t total = 0;
    for (const Waiting& w : queue_) {
        total += w.size;
    }
    return total;
}

void HWInterface::send(std::span<const std::uint8_t> bytes, std::int32_t channel)
{
    if (queue_.empty() && queuedOnLine() < BehindBytes) {
        write(bytes);
        return;
    }
    if (channel > 0) {
        const std::uint64_t slot = slot_[static_cast<std::size_t>(channel - 1)];
        if (slot != 0 && slot - 1 >= fence_ && slot - 1 >= queueBase_) {
            // The channel's value still waits and nothing else queued after
            // it: the newer value takes its place.
            queue_[static_cast<std::size_t>(slot - 1 - queueBase_)].bytes[2] = bytes[2];
            return;
        }
    }
    Waiting entry;
    std::copy(bytes.begin(), bytes.end(), entry.bytes.begin());
    entry.size = static_cast<std::uint8_t>(bytes.size());
    entry.channel = static_cast<std::int16_t>(channel);
    const std::uint64_t number = queueBase_ + queue_.size();
    queue_.push_back(entry);
    if (channel > 0) {
        slot_[static_cast<std::size_t>(channel - 1)] = number + 1;
    } else {
        fence_ = number + 1;
    }
    if (queuedOnLine() < BehindBytes) {
        pump();
    } else {
        askForDrain();
    }
}

void HWInterface::pump()
{
    if (!portOpen()) {
        // The device went away with commands waiting: they have nowhere to go.
        dropPending();
        return;
    }
    while (!queue_.empty() && queuedOnLine() < AheadBytes) {
        const Waiting next = queue_.front();
        queue_.pop_front();
        ++queueBase_;
        write(std::span<const std::uint8_t>(next.bytes.data(), next.size));
        if (!portOpen()) {
            dropPending();
            return;
        }
    }
    if (!queue_.empty()) {
        askForDrain();
    }
}

void HWInterface::askForDrain()
{
    if (drainAsked_) {
        return;
    }
    drainAsked_ = true;
    comControl_->setDrainedHandler([this] {
        drainAsked_ = false;
        pump();
    });
    try {
        comControl_->requestDrained(LowMarkBytes);
    } catch (const std::exception&) {
        drainAsked_ = false;
    }
}

void HWInterface::dropPending()
{
    queueBase_ += queue_.size();
    queue_.clear();
    fence_ = queueBase_;
}

void HWInterface::closePort()
{
    if (comControl_ == nullptr) {
        dropPending();
        return;
    }
    comControl_->setDrainedHandler(nullptr);
    drainAsked_ = false;
    // What waits is at most about a universe: it all goes to the control,
    // which hands it to the device before the port closes.
    while (!queue_.empty() && safePortOpen(comControl_)) {
        const Waiting next = queue_.front();
        queue_.pop_front();
        ++queueBase_;
        write(std::span<const std::uint8_t>(next.bytes.data(), next.size));
    }
    dropPending();
    if (safePortOpen(comControl_)) {
        safeSetPortOpen(comControl_, false);
    }
}

void HWInterface::SendCommand(std::int32_t Command)
{
    if (!portOpen()) {
        return;
    }
    if (Command == EnableTx) {
        LastValues_.fill(0);
    }
    WriteLog(3, "[HWInterface] SendCommand: Command=" + decimal(Command));
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(Command)};
    send(bytes, 0);
}

void HWInterface::SendCommandAddress(std::int32_t Command, std::int32_t Channel)
{
    if (!portOpen() || !isValidChannel(Channel)) {
        return;
    }
    const int code = codeForChannel(Command, Channel);
    const std::uint8_t address = addressByte(Channel);
    WriteLog(3, "[HWInterface] SendCommandAddress: Command=" + decimal(code) + ", Channel=" + decimal(address));
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(code), address};
    send(bytes, 0);
}

void HWInterface::SendCommandValue(std::int32_t Command, std::uint8_t Value)
{
    if (!portOpen()) {
        return;
    }
    WriteLog(3, "[HWInterface] SendCommandValue: Command=" + decimal(Command) + ", Value=" + decimal(Value));
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(Command), Value};
    send(bytes, 0);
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
        std::uint8_t& cached = LastValues_[static_cast<std::size_t>(Channel - 1)];
        if (cached == Value) {
            WriteLog(2, "[HWInterface] SendCommandAddressValue: Channel " + decimal(Channel) + " is already at value " +
                            decimal(Value) + ", skipping");
            return;
        }
        cached = Value;
    }
    const int code = codeForChannel(Command, Channel);
    const std::uint8_t address = addressByte(Channel);
    WriteLog(3, "[HWInterface] SendCommandAddressValue: Command=" + decimal(code) + ", Channel=" + decimal(address) +
                    ", Value=" + decimal(Value));
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(code), address, Value};
    // Only channel values may take the place of an older waiting value.
    send(bytes, Command == SetChannelValue ? Channel : 0);
}

std::string_view HWInterface::responseText(std::uint8_t Response) { return responseCode(Response).text; }

std::string HWInterface::lookupResponse(const std::uint8_t& Response)
{
    std::string text(responseText(Response));
    WriteLog(2, "[HWInterface] lookupResponse: Response code " + decimal(Response) + "=" + text);
    return text;
}

// ---------------------------------------------------------------------------
// Input

void HWInterface::ProcessReceivedData(std::span<const std::uint8_t> buffer)
{
    if (decoding_) {
        pending_.emplace_back(buffer.begin(), buffer.end());
        return;
    }
    struct Guard {
        bool& flag;
        explicit Guard(bool& f) : flag(f) { flag = true; }
        ~Guard() { flag = false; }
    } guard(decoding_);

    decodeBatch(buffer);
    while (!pending_.empty()) {
        const std::vector<std::uint8_t> next = std::move(pending_.front());
        pending_.pop_front();
        decodeBatch(next);
    }
}

void HWInterface::decodeBatch(std::span<const std::uint8_t> buffer)
{
    WriteLog(3, "[HWInterface] ProcessReceivedData: Received new data");
    const std::string last = decimal(static_cast<long long>(buffer.size()) - 1);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const std::uint8_t b = buffer[i];
        // Level 3 shows no box, so nothing else runs between building a line
        // and logging it.
        trace_.assign("[HWInterface] ProcessReceivedData: Processing byte ");
        appendDecimal(trace_, static_cast<long long>(i));
        trace_ += " of ";
        trace_ += last;
        trace_ += " (value=";
        appendDecimal(trace_, b);
        trace_ += ')';
        WriteLog(3, trace_);
        trace_.assign("[HWInterface] ProcessReceivedData: Current processing mode: ");
        appendDecimal(trace_, static_cast<std::int32_t>(ProcessingMode_));
        WriteLog(3, trace_);
        decodeByte(b);
    }
}

void HWInterface::decodeByte(std::uint8_t b)
{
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
        Notify(source::DMXValue, response);
        return;
    }
    }
    ProcessingMode_ = DecoderState::WaitCode;
}

void HWInterface::decodeCode(std::uint8_t b)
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

void HWInterface::decodeVersionText(std::uint8_t b)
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

void HWInterface::decodeAddress(std::uint8_t b)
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
