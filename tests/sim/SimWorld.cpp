// The simulated world: the event loop, the interfaces, the lines, the serial control, timers and dialog.
#include "sim/SimWorld.h"

#include "link/Protocol.h"
#include "platform/CloseDrain.h"
#include "platform/EventDepth.h"

#include <algorithm>
#include <string>

namespace quillon::sim {

// ---------------------------------------------------------------------------
// The loop

void EventLoop::at(Time when, std::function<void()> what)
{
    // A time already past is moved up to now, so nothing is queued behind the clock. The rising
    // number tells apart events queued for the same time.
    events_.push({std::max(when, now_), order_++, std::move(what)});
}

// Runs what is due up to and including the given time; later events stay queued. It may be entered
// again from inside an event, as a message box or the open dialog does. If an outer run goes to
// 100 ms and a nested one takes the clock to 101 ms, the outer one ends at 101 ms.
void EventLoop::runUntil(Time until)
{
    ++nesting_;
    while (!stopped_ && !events_.empty() && events_.top().when <= until) {
        // Copied and taken off the queue before it runs, because the event may queue others or run
        // the loop itself, and either changes what is on top.
        Event next = events_.top();
        events_.pop();
        // An event can be late when a nested run or a blocking wait has moved the clock past its
        // time. It then runs at the present time.
        now_ = std::max(now_, next.when);
        ++eventsRun_;
        // The name of the host's call is set aside while the event runs, so what the event does is
        // not put down to that call. setPortOpen reads the empty name as "event".
        std::string call;
        if (currentCall != nullptr) {
            call.swap(*currentCall);
        }
        next.what();
        if (currentCall != nullptr) {
            call.swap(*currentCall);
        }
        // Nested runs come through here too, so this can be called while an outer event is still
        // halfway through its work.
        if (afterEach) {
            afterEach();
        }
    }
    // Time passes even when nothing was queued, or when the loop was stopped.
    now_ = std::max(now_, until);
    --nesting_;
}

// ---------------------------------------------------------------------------
// The interface

void Device::powerUp()
{
    // The universe, both directions, the input seen and a half-received command are lost with the
    // power. The session records stay, so what was applied before can still be checked.
    universe.fill(0);
    tx = rx = false;
    inSeen = false;
    highestIn = 0;
    partial.clear();
}

// With acknowledges off the command still takes effect and just its answer is dropped. The four
// questions are answered either way. The answer to an unknown command is dropped like an
// acknowledgement.
void Device::apply(const std::vector<std::uint8_t>& command, std::vector<std::uint8_t>& answer)
{
    applyCommand(command, answer);
    const std::uint8_t code = command[0];
    const bool question =
        code == QueryVersion || code == QueryLastChannel || code == QueryFrameRate || code == QueryStartCode;
    if (!acknowledges && !question) {
        answer.clear();
    }
}

// Expects a whole command: the two channel codes read command[1] and command[2] without looking at
// the size. World::advance collects the bytes first.
void Device::applyCommand(const std::vector<std::uint8_t>& command, std::vector<std::uint8_t>& answer)
{
    const std::uint8_t code = command[0];
    switch (code) {
    case NoOperation: answer = {msg::NoOperationDone}; return;
    case ResetInterface:
        // The interface forgets its universe and both directions.
        universe.fill(0);
        tx = rx = false;
        answer = {msg::InterfaceReset};
        return;
    case QueryVersion:
        // Code, version byte, the text and its terminating 0x00.
        answer = {msg::Version, config->versionByte};
        // The text goes out at its full length, however long. A text of 120 bytes makes an answer
        // of 123: the code, the version byte, the text and the closing zero.
        answer.insert(answer.end(), config->versionText.begin(), config->versionText.end());
        answer.push_back(0);
        return;
    case EnableTx:
        tx = true;
        answer = {msg::TxEnabled};
        return;
    case DisableTx:
        tx = false;
        answer = {msg::TxDisabled};
        return;
    case EnableRx:
        rx = true;
        answer = {msg::RxEnabled};
        return;
    case DisableRx:
        rx = false;
        answer = {msg::RxDisabled};
        return;
    case QueryLastChannel:
        // Until input has been seen there is no highest channel to tell, and the answer is one
        // byte instead of two. The next two questions follow the same rule.
        answer =
            inSeen
                ? std::vector<std::uint8_t>{static_cast<std::uint8_t>(codeForChannel(msg::LastChannelLow, highestIn)),
                                            addressByte(highestIn)}
                : std::vector<std::uint8_t>{msg::MonitorNotStarted};
        return;
    case QueryFrameRate:
        answer = inSeen ? std::vector<std::uint8_t>{msg::FrameRate, config->frameRate}
                        : std::vector<std::uint8_t>{msg::MonitorNotStarted};
        return;
    case QueryStartCode:
        answer = inSeen ? std::vector<std::uint8_t>{msg::StartCode, config->startCode}
                        : std::vector<std::uint8_t>{msg::MonitorNotStarted};
        return;
    case SetChannelValue:
    case SetChannelValue + 1: {
        // One address byte reaches no more than 256 values, so the command code says which half of
        // the universe is meant. Channel numbers start at FirstChannel, while the array is indexed
        // from 0.
        const int channel = (code == SetChannelValue ? 0 : ChannelsPerHalf) + command[1] + FirstChannel;
        universe[static_cast<std::size_t>(channel - 1)] = command[2];
        answer = {msg::ChannelSet};
        return;
    }
    default: answer = {msg::UnknownCommand}; return;
    }
}

// ---------------------------------------------------------------------------
// The world

World::World(WorldConfig worldConfig)
    : config(worldConfig),
      byteTime_(static_cast<Time>(1'000'000.0 / (static_cast<double>(BaudRate / 10) * config.lineRate) + 0.5))
{
    // The loop gets the address, not a copy, so it can blank and restore the name around each
    // event.
    loop.currentCall = &currentCall;
}

World::~World() = default;

// Microseconds for one byte on the simulated line, ten bits to a byte, rounded to the nearest. A
// lineRate of 0.8 makes each byte take 1.25 times as long as the nominal rate does.
Time World::byteTime() const { return byteTime_; }

// The caller owns the control; the world keeps a plain pointer to the newest one, and that is
// where arriving bytes go. The control's destructor takes the pointer back.
std::unique_ptr<SerialControl> World::createSerialControl()
{
    auto control = std::make_unique<SimSerial>(*this);
    serial = control.get();
    return control;
}

std::unique_ptr<Timer> World::createTimer() { return std::make_unique<SimTimer>(*this); }

// A message box holds its caller while the loop goes on, so timers, arrivals and other handlers
// can run before this returns. With a boxTime of 0, events due now still run.
void World::showInformation(const std::string&, const std::string&)
{
    ++boxes;
    loop.runUntil(loop.now() + config.boxTime);
}

// Brings the interfaces up to date with the clock: every byte whose time has come leaves the line
// and is applied. Code that looks at a line or changes a port calls this first; calling it twice
// at the same time changes nothing more.
void World::advance()
{
    const Time now = loop.now();
    for (auto& [port, line] : toDevice) {
        Device& target = device(port);
        while (!line.bytes.empty() && line.due.front() <= now) {
            // The four queues run in parallel, one entry per byte, and must be popped together or
            // the bytes would take on the times and sessions of others.
            const std::uint8_t b = line.bytes.front();
            const Time due = line.due.front();
            const std::size_t session = line.session.front();
            const std::uint64_t written = line.written.front();
            line.bytes.pop_front();
            line.due.pop_front();
            line.session.pop_front();
            line.written.pop_front();
            // A byte counts for the session that wrote it, not for the one open now, since it may
            // arrive after the port was closed and opened again.
            Device::Session& record = target.sessions[session];
            --record.bytesUnapplied;
            target.partial.push_back(b);
            // The two channel codes are followed by an address and a value; any other byte is a
            // command by itself. After SetChannelValue, 4, 99 the first two bytes wait in partial
            // and the third completes the command.
            const std::size_t length =
                target.partial.front() == SetChannelValue || target.partial.front() == SetChannelValue + 1 ? 3 : 1;
            if (target.partial.size() < length) {
                continue;
            }
            std::vector<std::uint8_t> answer;
            target.acknowledges = config.acknowledges;
            target.config = &config;
            target.apply(target.partial, answer);
            record.commands.push_back(target.partial);
            // The session's record was copied before this move. A moved-from vector has no
            // promised content, so the clear below is what makes the next command start empty.
            const std::vector<std::uint8_t> command = std::move(target.partial);
            target.partial.clear();
            // The session and write number are those of the command's last byte, the one that
            // completed it.
            if (onApplied) {
                onApplied(port, session, written, command);
            }
            // The answer leaves once the command is in.
            if (!answer.empty()) {
                deviceSends(port, answer, due);
            }
        }
    }
}

// Keeps one wake-up per port for the time its last byte is in. If more was written meanwhile,
// freeAt has moved on and the event arms itself again; once the line is empty it stops.
void World::armAdvance(int port)
{
    Line& line = toDevice[port];
    if (line.armed || line.bytes.empty()) {
        return;
    }
    line.armed = true;
    loop.at(line.freeAt, [this, port] {
        toDevice[port].armed = false;
        advance();
        armAdvance(port);
    });
}

// Queues a message on the line to the plugin and returns its number. Each byte is tagged with that
// number and its place in the message, so reads and losses can be traced byte by byte. onSent
// hears of the message before any of it can arrive.
std::uint64_t World::deviceSends(int port, const std::vector<std::uint8_t>& bytes, Time from)
{
    const std::uint64_t message = ++messages_;
    if (onSent) {
        onSent(message, port, bytes);
    }
    Line& back = toPlugin[port];
    // Sending starts at the latest of three times: when the line is free, now, and the time asked
    // for. Messages therefore follow one another and do not overlap.
    back.freeAt = std::max({back.freeAt, loop.now(), from});
    std::uint32_t index = 0;
    for (const std::uint8_t b : bytes) {
        back.freeAt += byteTime();
        back.bytes.push_back(b);
        back.due.push_back(back.freeAt);
        back.tags.push_back({message, index++});
    }
    scheduleArrival(port);
    return message;
}

// Both directions lose what was under way. The bytes to the plugin are reported by their tags;
// those to the interface stay counted in their session's bytesUnapplied.
void World::cutLine(int port)
{
    Line& back = toPlugin[port];
    if (onLost && !back.tags.empty()) {
        onLost(std::vector<ByteTag>(back.tags.begin(), back.tags.end()), "the cable");
    }
    toDevice[port] = {};
    toPlugin[port] = {};
}

void World::changeSettings(int port, const LineSettings& to)
{
    // Bytes already due must be taken off the line first, or they would be reported below as still
    // on their way.
    advance();
    const auto found = portSettings.find(port);
    const LineSettings from = found == portSettings.end() ? SystemDefault : found->second;
    const Line& line = toDevice[port];
    // A change to the same settings harms no byte and is not reported. A port without an entry
    // counts as having SystemDefault.
    if (from != to && !line.bytes.empty() && onBroken) {
        onBroken("line-settings", "COM" + std::to_string(port) + " went from " + std::to_string(from.baudRate) +
                                      " to " + std::to_string(to.baudRate) + " baud with " +
                                      std::to_string(line.bytes.size()) +
                                      " bytes still on their way to the interface (the last due in " +
                                      std::to_string((line.due.back() - loop.now()) / 1000.0) + " ms)");
    }
    portSettings[port] = to;
}

// Bytes reach the plugin in reads of at most a millisecond's worth, as a
// driver hands them on.
void World::scheduleArrival(int port)
{
    Line& back = toPlugin[port];
    // One arrival event per port is enough: it takes all that is due and arms the next one itself.
    if (back.bytes.empty() || arrivalArmed_[port]) {
        return;
    }
    arrivalArmed_[port] = true;
    // Rounded up to a whole millisecond: a byte due at 1001 us is handed over at 2000 us with all
    // others due by then, and one due at exactly 2000 us does not wait longer.
    const Time when = ((back.due.front() + Ms - 1) / Ms) * Ms;
    loop.at(when, [this, port] {
        // Cleared before anything else, so bytes sent while the receive handler runs further down
        // can arm an arrival of their own.
        arrivalArmed_[port] = false;
        advance();
        Line& line = toPlugin[port];
        std::vector<std::uint8_t> bytes;
        std::vector<ByteTag> tags;
        std::vector<ByteTag> lost;
        const bool open = serial != nullptr && serial->portOpen() && serial->commPort() == port;
        while (!line.bytes.empty() && line.due.front() <= loop.now()) {
            // What came before the port was open (a blocking close held the
            // loop meanwhile) is gone.
            if (open && line.due.front() >= serial->openedAt()) {
                bytes.push_back(line.bytes.front());
                tags.push_back(line.tags.front());
            } else {
                lost.push_back(line.tags.front());
            }
            line.bytes.pop_front();
            line.due.pop_front();
            line.tags.pop_front();
        }
        if (!lost.empty() && onLost) {
            onLost(lost, "a closed port");
        }
        // The bytes are handed over after the queue has been gone through, because the handler may
        // run the loop, close the port or cut the line.
        if (!bytes.empty()) {
            serial->arrive(std::move(bytes), std::move(tags));
        }
        scheduleArrival(port);
    });
}

// ---------------------------------------------------------------------------
// The serial control

SimSerial::~SimSerial()
{
    *alive_ = false;
    // A newer control may have taken this place already, and must keep it when the older one goes.
    if (world_.serial == this) {
        world_.serial = nullptr;
    }
}

void SimSerial::setCommPort(int port)
{
    if (port < 1 || port > 255) {
        throw PlatformError(PlatformError::Kind::Device, "Invalid port number");
    }
    if (open_) {
        throw PlatformError(PlatformError::Kind::Device, "Port already open");
    }
    port_ = port;
}

// A failed open does not throw: the port stays closed and failure_ says why. Asking for the state
// the port is already in changes nothing.
void SimSerial::setPortOpen(bool open)
{
    world_.advance();
    if (!open) {
        if (open_) {
            if (world_.onClosing) {
                world_.onClosing(port_);
            }
            // The bytes handed over go to the device before the port's
            // settings go back.
            drainBeforeClose();
            // Must follow the drain, since heldBySystem answers 0 for a closed port and the drain
            // would see nothing left to wait for.
            open_ = false;
            drainMark_.reset();
            Device& device = world_.device(port_);
            if (!device.sessions.empty()) {
                // An empty name means that no host call is running, because the loop blanks it
                // during events.
                device.sessions.back().closedBy = world_.currentCall.empty() ? "event" : world_.currentCall;
            }
            closed();
        }
        return;
    }
    if (open_) {
        return;
    }
    const std::string path = "/dev/sim" + std::to_string(port_);
    const auto found = world_.devices.find(port_);
    if (found == world_.devices.end() || !found->second.present) {
        failure_ = {path, "No such file or directory"};
        return;
    }
    if (!found->second.openable) {
        failure_ = {path, "Device or resource busy"};
        return;
    }
    open_ = true;
    // Bytes due before this moment are counted as lost by scheduleArrival, even if the port is
    // open when their event runs.
    openedAt_ = world_.loop.now();
    failure_ = {};
    inbox_.clear();
    inboxTags_.clear();
    drainMark_.reset();
    estimateFreeAt_ = 0;
    // The port takes the settings the link gave; the interface hears only
    // its own.
    const auto before = world_.portSettings.find(port_);
    // Remembered for closed(), which puts the port back to what it was before this open.
    preOpen_ = before == world_.portSettings.end() ? World::SystemDefault : before->second;
    if (lineSettings() != InterfaceLine && world_.onBroken) {
        world_.onBroken("line-settings", "COM" + std::to_string(port_) + " opened at " +
                                             std::to_string(lineSettings().baudRate) + " baud, not the interface's " +
                                             std::to_string(BaudRate));
    }
    world_.changeSettings(port_, lineSettings());
    lineClock_ = LineClock(lineSettings());
    lineClock_.restart(world_.now());
    // Each open begins a new record. output() takes the last one as its own, so it relies on this
    // entry being there.
    found->second.sessions.emplace_back();
    if (world_.onOpened) {
        world_.onOpened(port_);
    }
}

void SimSerial::output(std::span<const std::uint8_t> bytes)
{
    if (!open_ || bytes.empty()) {
        return;
    }
    world_.advance();
    World::Line& line = world_.toDevice[port_];
    Device& device = world_.device(port_);
    const std::size_t session = device.sessions.size() - 1;
    // One number per call, shared by all its bytes, so a command can be traced to the write that
    // completed it.
    const std::uint64_t write = ++world_.sequence;
    line.freeAt = std::max(line.freeAt, world_.loop.now());
    for (const std::uint8_t b : bytes) {
        line.freeAt += world_.byteTime();
        line.bytes.push_back(b);
        line.due.push_back(line.freeAt);
        line.session.push_back(session);
        line.written.push_back(write);
    }
    device.sessions[session].bytesUnapplied += bytes.size();
    // The control reckons with the nominal rate, not the line's true one. On a slower line this
    // estimate runs out before the bytes have gone, and the reported count has to make up for it.
    const Time nominal = 1'000'000 / static_cast<Time>(BaudRate / 10);
    estimateFreeAt_ = std::max(estimateFreeAt_, world_.loop.now()) + nominal * static_cast<Time>(bytes.size());
    lineClock_.written(world_.now(), bytes.size());
    // The world moves the bytes when their time comes: one look when the
    // last of them is in (every event looks too, on its way).
    world_.armAdvance(port_);
}

// Takes all that has arrived and leaves the inbox empty. The tags go with the bytes, so what was
// read here is not reported as lost at close.
std::vector<std::uint8_t> SimSerial::input()
{
    std::vector<std::uint8_t> out;
    out.swap(inbox_);
    std::vector<ByteTag> tags;
    tags.swap(inboxTags_);
    if (!tags.empty() && world_.onRead) {
        world_.onRead(tags);
    }
    return out;
}

std::size_t SimSerial::onLine() const
{
    const auto found = world_.toDevice.find(port_);
    return found == world_.toDevice.end() ? 0 : found->second.bytes.size();
}

// What does not fit the driver is always seen; what is in the driver shows only if it reports.
// With 5000 bytes waiting and a driver of 4096, the answer is 5000 with reports and 904 without. A
// driver of 20000 without reports hides them all.
std::size_t SimSerial::heldBySystem() const
{
    if (!open_) {
        return 0;
    }
    world_.advance();
    const std::size_t waiting = onLine();
    const std::size_t inDriver = std::min(waiting, world_.config.driverBytes);
    return waiting - inDriver + (world_.config.driverReports ? inDriver : 0);
}

void SimSerial::drainBeforeClose()
{
    const CloseDrain::Steps steps{
        .now = [this] { return world_.now(); },
        .held = [this] { return heldBySystem(); },
        .wait =
            [this](std::chrono::milliseconds step) {
                // The host's thread is held: the clock moves, nothing else runs.
                world_.loop.spend(static_cast<Time>(step.count()) * Ms);
                world_.advance();
            },
    };
    CloseDrain::run(lineClock_, steps, CloseWaitCap);
}

// Shared by an orderly close and a cut line; just the first has drained before it gets here. Input
// that arrived but was not read is reported as lost.
void SimSerial::closed()
{
    world_.changeSettings(port_, preOpen_);
    if (!inboxTags_.empty() && world_.onLost) {
        world_.onLost(inboxTags_, "a closed port");
    }
    inbox_.clear();
    inboxTags_.clear();
}

std::size_t SimSerial::bytesToWrite() const
{
    if (!open_) {
        return 0;
    }
    const std::size_t reported = heldBySystem();
    // Like a real control it also counts what the line cannot have carried
    // since it was written, at the rate it believes the line has.
    const Time now = world_.loop.now();
    const Time nominal = 1'000'000 / static_cast<Time>(BaudRate / 10);
    // Rounded up, so a byte partly sent still counts: with a nominal 40 us per byte, 50 us left
    // gives (50 + 39) / 40 = 2 bytes.
    const std::size_t estimate =
        estimateFreeAt_ > now ? static_cast<std::size_t>((estimateFreeAt_ - now + nominal - 1) / nominal) : 0;
    return std::max(reported, estimate);
}

// A new request replaces the one before it, so there is one drained() to come and not two.
void SimSerial::requestDrained(std::size_t bytes)
{
    drainMark_ = bytes;
    armDrain();
}

void SimSerial::armDrain()
{
    // Raising the number makes wake-ups armed earlier do nothing when their time comes.
    const std::uint64_t generation = ++drainArm_;
    const std::size_t queued = bytesToWrite();
    const std::size_t mark = drainMark_.value_or(0);
    // A first guess at when the mark is reached: 500 queued with a mark of 100 waits 400 byte
    // times. checkDrain counts again then and arms another wait if needed. The floor of 100 us
    // keeps the event from being due at once.
    const Time wait = queued > mark ? static_cast<Time>(queued - mark) * world_.byteTime() : 0;
    std::weak_ptr<bool> alive = alive_;
    world_.loop.at(world_.loop.now() + std::max<Time>(wait, 100), [this, alive, generation] {
        if (alive.expired() || generation != drainArm_) {
            return;
        }
        checkDrain();
    });
}

void SimSerial::checkDrain()
{
    if (!drainMark_) {
        return;
    }
    // A request does not outlive its port: it is dropped without drained() being called.
    if (!open_) {
        drainMark_.reset();
        return;
    }
    if (bytesToWrite() > *drainMark_) {
        armDrain();
        return;
    }
    // Cleared before the call, so a new request made inside drained() is kept.
    drainMark_.reset();
    const EventScope scope;
    drained();
}

// The port closes without a drain and without an event; the loss shows in portOpen and the failure
// text. writeFails adds the event.
void SimSerial::lineCut(const std::string& why)
{
    if (!open_) {
        return;
    }
    open_ = false;
    drainMark_.reset();
    failure_ = {"/dev/sim" + std::to_string(port_), why};
    closed();
}

void SimSerial::writeFails(const std::string& why)
{
    if (!open_) {
        return;
    }
    // The port is closed before the handler hears of it, so a handler that opens it again starts
    // from a closed port.
    lineCut(why);
    const EventScope scope;
    writeFailed(why);
}

// Bytes that come while the handler runs join the inbox without a second event. The handler can
// still read them, or they wait for the next arrival.
void SimSerial::arrive(std::vector<std::uint8_t> bytes, std::vector<ByteTag> tags)
{
    inbox_.insert(inbox_.end(), bytes.begin(), bytes.end());
    inboxTags_.insert(inboxTags_.end(), tags.begin(), tags.end());
    if (inReceive_) {
        return;  // no new event while the handler still runs
    }
    // The handler may destroy this control. The local copy keeps the flag readable afterwards, and
    // inReceive_ is touched only if the control still exists.
    const std::shared_ptr<bool> alive = alive_;
    inReceive_ = true;
    {
        const EventScope scope;
        dataReceived();
    }
    if (*alive) {
        inReceive_ = false;
    }
}

// ---------------------------------------------------------------------------
// Timers

void SimTimer::setEnabled(bool on)
{
    // Switching on a running timer does not start its interval again.
    if (on == enabled_) {
        return;
    }
    enabled_ = on;
    // Events queued before a switch carry the old number and do nothing, so off and on again does
    // not leave two series of ticks.
    ++generation_;
    if (on) {
        schedule();
    }
}

void SimTimer::schedule()
{
    // An interval below the floor is stretched: 5 ms with a floor of 10 ms ticks every 10 ms.
    const Time interval = std::max<Time>(static_cast<Time>(interval_) * Ms, world_.config.timerFloor);
    const std::uint64_t generation = generation_;
    std::weak_ptr<bool> alive = alive_;
    world_.loop.at(world_.loop.now() + interval, [this, alive, generation] {
        if (alive.expired() || generation != generation_ || !enabled_) {
            return;
        }
        // Queued before the tick, so the interval does not wait for the handler to end, and a
        // handler that switches the timer off also cancels this next one.
        schedule();
        const EventScope scope;
        tick();
    });
}

// ---------------------------------------------------------------------------
// The dialog's view

std::string SimConfigView::text(std::string_view control) const
{
    if (control == "cmbCOM") {
        // Entries count from 0 and ports from 1: entry 2 reads as COM3. With nothing chosen the
        // text is empty.
        const int entry = selectedEntry(control);
        return entry < 0 ? std::string() : "COM" + std::to_string(entry + 1);
    }
    const auto found = texts_.find(std::string(control));
    return found == texts_.end() ? std::string() : found->second;
}

int SimConfigView::selectedEntry(std::string_view control) const
{
    const auto found = entries_.find(std::string(control));
    return found == entries_.end() ? -1 : found->second;
}

bool SimConfigView::checked(std::string_view control) const
{
    const auto found = boxes_.find(std::string(control));
    return found != boxes_.end() && found->second;
}

// Holds the caller as a modal dialog does while the loop runs on. Click times count from the
// opening, not from the click before: 100 and 300 are 200 ms apart.
void SimConfigView::showModal()
{
    const Time opened = world_.loop.now();
    for (const Click& click : clicks_) {
        world_.loop.runUntil(opened + click.after);
        // Events run while waiting may have closed the dialog; the remaining clicks then do not
        // happen.
        if (closed_) {
            return;
        }
        if (click.control == "cmbCOM") {
            entries_[click.control] = click.entry;
        } else {
            // The new state is stored before userClicked, so the handler reads the box as it is
            // after the click.
            boxes_[click.control] = !checked(click.control);
        }
        beforeClick(click.control);
        userClicked(click.control);
        afterClick(click.control);
    }
    if (!closed_) {
        world_.loop.runUntil(opened + openFor_);
    }
}

}  // namespace quillon::sim
