// A simulated world for the plugin's core: a clock and an event loop that
// nothing outside advances, serial lines paced at a chosen rate, interfaces
// that apply what reaches them, and the platform seams on top of those. A run
// is a pure function of its inputs, so a failure replays exactly.
//
// The event loop delivers what a host thread's loop delivers: timer ticks,
// receive events, drain calls and the host's own actions. A message box or a
// modal dialog runs the loop nested for as long as it stays open, so events
// arrive inside the plugin's own handlers as they do for real. Every plugin
// event is counted (EventScope), as the backends count theirs.
#pragma once

#include "platform/LineClock.h"
#include "platform/LineSettings.h"
#include "platform/Platform.h"
#include "platform/PlatformError.h"
#include "support/TestPlatform.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <tuple>
#include <vector>

namespace quillon::sim {

using Time = std::int64_t;  // microseconds
inline constexpr Time Ms = 1000;

class EventLoop {
public:
    Time now() const { return now_; }
    // Runs `what` at `when` (not before now).
    void at(Time when, std::function<void()> what);
    // Runs every event due until `until`, in time order, then sets the clock
    // there. May be called from inside an event (a nested loop).
    void runUntil(Time until);
    bool idle() const { return events_.empty(); }
    // Ends the run: no event runs any more (a broken invariant was seen).
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }
    // Called after every event, so invariants are looked at step by step.
    std::function<void()> afterEach;
    // Set to "" while an event runs (no host call is under way in it).
    std::string* currentCall = nullptr;
    // Time spent busy inside an event (the plugin at work): the clock moves,
    // nothing else runs.
    void spend(Time t) { now_ += t; }
    int nesting() const { return nesting_; }
    // A bound on the events one run may take, so a plugin that spins (a
    // zero timer that never stops) fails instead of hanging.
    std::size_t eventsRun() const { return eventsRun_; }

private:
    struct Event {
        Time when;
        std::uint64_t order;
        std::function<void()> what;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const
        {
            return a.when != b.when ? a.when > b.when : a.order > b.order;
        }
    };
    std::priority_queue<Event, std::vector<Event>, Later> events_;
    Time now_ = 0;
    std::uint64_t order_ = 0;
    int nesting_ = 0;
    std::size_t eventsRun_ = 0;
    bool stopped_ = false;
};

// What the line and the machine are like for one run.
struct WorldConfig {
    // The line's real rate as a share of 11,520 bytes a second.
    double lineRate = 1.0;
    // Bytes the device's driver takes beyond what the control holds, and
    // whether it reports them (a pseudo-terminal does not).
    std::size_t driverBytes = 4096;
    bool driverReports = true;
    // How long each message box stays open, and the shortest timer interval
    // the system offers (0 on Qt, 10 ms on Windows).
    Time boxTime = 0;
    Time timerFloor = 0;
    // What one log line costs (the file opened, appended to and closed).
    Time logCost = 0;
    // Whether the interface answers every command (as the emulator does) or
    // only the questions.
    bool acknowledges = true;
    // What the interface says when asked: its version (byte and text, which
    // may be longer than the plugin keeps) and, once it has seen DMX-In, the
    // monitor's frame rate and start code.
    std::uint8_t versionByte = 0x12;
    std::string versionText = "Sim";
    std::uint8_t frameRate = 44;
    std::uint8_t startCode = 0;
    // Whether what modMain and the dialog show is checked against what the
    // interface last said (at every quiet point, in every schedule).
    bool checkReadouts = true;
};

// A byte the interface sent: the message it belongs to (numbered from 1 in
// the order the world sent them) and its place in that message.
struct ByteTag {
    std::uint64_t message = 0;
    std::uint32_t index = 0;
};

// The interface behind one port: its universe and switches as the commands
// it received left them, and what it sends back.
struct Device {
    bool present = true;   // plugged in
    bool openable = true;  // the system lets the port open
    std::array<std::uint8_t, 512> universe{};
    bool tx = false;
    bool rx = false;
    std::vector<std::uint8_t> partial;  // a command not complete yet

    // Per session of the port (open to close): the commands applied.
    struct Session {
        std::vector<std::vector<std::uint8_t>> commands;
        std::string closedBy;            // the host call that closed it, "" while open
        bool cut = false;                // the cable was pulled during it
        std::size_t bytesUnapplied = 0;  // on the line still
    };
    std::vector<Session> sessions;

    // The DMX-In monitor: whether it has seen DMX-In since power-up, and the
    // highest channel.
    bool inSeen = false;
    int highestIn = 0;

    void powerUp();
    void apply(const std::vector<std::uint8_t>& command, std::vector<std::uint8_t>& answer);
    bool acknowledges = true;
    const WorldConfig* config = nullptr;

private:
    void applyCommand(const std::vector<std::uint8_t>& command, std::vector<std::uint8_t>& answer);
};

class World;

// The communications control over a simulated line: writes go to the
// device's driver and then onto the line at the line's pace; a close hands
// every byte over first (the driver delivers after the close); reading gives
// what arrived. Like a Qt control it raises no new receive event for bytes
// that arrive while its receive handler is still running.
class SimSerial : public SerialControl {
public:
    explicit SimSerial(World& world) : world_(world) {}
    ~SimSerial() override;

    void setCommPort(int port) override;
    int commPort() const override { return port_; }
    void setPortOpen(bool open) override;
    bool portOpen() const override { return open_; }
    void output(std::span<const std::uint8_t> bytes) override;
    std::vector<std::uint8_t> input() override;
    std::size_t bytesToWrite() const override;
    void requestDrained(std::size_t bytes) override;
    Failure lastFailure() const override { return failure_; }

    // The world's side.
    void lineCut(const std::string& why);  // the port closes itself
    void writeFails(const std::string& why);
    void arrive(std::vector<std::uint8_t> bytes, std::vector<ByteTag> tags);
    std::size_t onLine() const;  // bytes written and not yet at the device
    std::size_t unread() const { return inbox_.size(); }
    Time openedAt() const { return openedAt_; }

private:
    void checkDrain();
    void armDrain();
    // What the control and the device's driver report they still hold.
    std::size_t heldBySystem() const;
    // Waits, as a blocking close does on the host's thread, until the line
    // has carried what was written (the real controls' rule).
    void drainBeforeClose();
    // The port is closed: its settings go back to what they were before the
    // open, and what waited to be read is gone.
    void closed();

    World& world_;
    int port_ = 1;
    bool open_ = false;
    Failure failure_;
    std::vector<std::uint8_t> inbox_;
    std::vector<ByteTag> inboxTags_;
    LineSettings preOpen_;  // the port's settings before this control opened it
    Time openedAt_ = 0;
    bool inReceive_ = false;
    std::optional<std::size_t> drainMark_;
    std::uint64_t drainArm_ = 0;  // generation of the pending drain check
    Time estimateFreeAt_ = 0;     // when the line carries all, at its nominal rate
    LineClock lineClock_;         // the same, as the real controls count it
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class SimTimer : public Timer {
public:
    explicit SimTimer(World& world) : world_(world) {}
    ~SimTimer() override { *alive_ = false; }
    void setInterval(int milliseconds) override { interval_ = milliseconds; }
    void setEnabled(bool enabled) override;
    bool enabled() const override { return enabled_; }

private:
    void schedule();
    World& world_;
    int interval_ = 0;
    bool enabled_ = false;
    std::uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The world: loop, line, devices, and the platform the core sees.
class World : public Platform {
public:
    explicit World(WorldConfig config);
    ~World() override;

    // --- Platform
    std::unique_ptr<SerialControl> createSerialControl() override;
    std::unique_ptr<Timer> createTimer() override;
    // What `makeConfigView` makes; none without it.
    std::unique_ptr<ConfigView> createConfigView() override { return makeConfigView ? makeConfigView() : nullptr; }
    std::function<std::unique_ptr<ConfigView>()> makeConfigView;
    SettingsStore& settings() override { return settings_; }
    void showInformation(const std::string& title, const std::string& text) override;
    std::filesystem::path pluginFolder() override { return {}; }
    std::chrono::steady_clock::time_point now() override
    {
        return std::chrono::steady_clock::time_point(std::chrono::microseconds(loop.now()));
    }

    EventLoop loop;
    WorldConfig config;
    std::map<int, Device> devices;  // by port number
    test::MemorySettings settings_;
    SimSerial* serial = nullptr;  // the control the plugin made last
    std::string currentCall;      // the host call under way, for the records
    int boxes = 0;
    // Told when the plugin's port opens or is about to close.
    std::function<void(int port)> onOpened;
    std::function<void(int port)> onClosing;
    // Told when a run breaks an invariant the world itself sees (the line's
    // settings changed under bytes in flight).
    std::function<void(const std::string& kind, const std::string& what)> onBroken;
    // Told of every message an interface sends, of the bytes the plugin
    // reads (in order) and of bytes lost on the way (a cable, a closed port).
    std::function<void(std::uint64_t message, int port, const std::vector<std::uint8_t>& bytes)> onSent;
    std::function<void(const std::vector<ByteTag>& tags)> onRead;
    std::function<void(const std::vector<ByteTag>& tags, const char* why)> onLost;
    // Told of every command an interface applies, with its session.
    std::function<void(int port, std::size_t session, std::uint64_t written, const std::vector<std::uint8_t>& command)>
        onApplied;
    // Counts the host's calls and the plugin's writes, so the two can be
    // put in order.
    std::uint64_t sequence = 0;

    // The line of each direction, per port: bytes with the time each one has
    // crossed. Advancing the world moves what is due.
    struct Line {
        std::deque<std::uint8_t> bytes;
        std::deque<Time> due;
        std::deque<std::size_t> session;    // plugin to device only
        std::deque<std::uint64_t> written;  // the write each byte came in (World::sequence)
        std::deque<ByteTag> tags;           // device to plugin only
        Time freeAt = 0;
        bool armed = false;  // a look is due when the last byte is in
    };
    std::map<int, Line> toDevice;
    std::map<int, Line> toPlugin;

    Time byteTime() const;
    Device& device(int port) { return devices[port]; }
    // Moves every byte due by now, both ways, and schedules the next arrival.
    void advance();
    // Makes sure the world looks at the line to `port` once its bytes are in.
    void armAdvance(int port);
    // The device on `port` sends `bytes` (answers, DMX-In) as one message,
    // from `from` on (not before the line is free): its number.
    std::uint64_t deviceSends(int port, const std::vector<std::uint8_t>& bytes, Time from = 0);
    // The cable to `port` is pulled: what either line carried is lost.
    void cutLine(int port);

    // The settings each port has now, and before any control opened it.
    static constexpr LineSettings SystemDefault{.baudRate = 9600, .dataBits = 8, .stopBits = 1};
    std::map<int, LineSettings> portSettings;
    // The port's settings change (a control opens or closes it): nothing may
    // be on its way to the device then.
    void changeSettings(int port, const LineSettings& to);

private:
    void scheduleArrival(int port);
    PlatformScope scope_{*this};
    std::map<int, bool> arrivalArmed_;
    Time byteTime_;
    std::uint64_t messages_ = 0;
};

// A view of the configuration dialog that stays open for a set time and
// does what its user does at set moments.
class SimConfigView : public ConfigView {
public:
    struct Click {
        Time after;
        std::string control;
        int entry = -1;  // list entry to pick; for a box, the new state is the toggle
    };
    SimConfigView(World& world, Time openFor, std::vector<Click> clicks)
        : world_(world),
          openFor_(openFor),
          clicks_(std::move(clicks))
    {}
    void setText(std::string_view control, const std::string& text) override { texts_[std::string(control)] = text; }
    std::string text(std::string_view control) const override;
    void selectEntry(std::string_view control, int index) override { entries_[std::string(control)] = index; }
    int selectedEntry(std::string_view control) const override;
    void setChecked(std::string_view control, bool checked) override { boxes_[std::string(control)] = checked; }
    bool checked(std::string_view control) const override;
    void showModal() override;
    void close() override { closed_ = true; }

protected:
    // Before and after the click handler of a user's click runs (a list's
    // new entry is selected before).
    virtual void beforeClick(const std::string& control) { static_cast<void>(control); }
    virtual void afterClick(const std::string& control) { static_cast<void>(control); }

private:
    World& world_;
    Time openFor_;
    std::vector<Click> clicks_;
    bool closed_ = false;
    std::map<std::string, std::string> texts_;
    std::map<std::string, int> entries_;
    std::map<std::string, bool> boxes_;
};

}  // namespace quillon::sim
