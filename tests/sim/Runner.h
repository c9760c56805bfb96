// The runner: plays one schedule in the simulated world as a host would, with
// the host's objects, its calls and its handlers, and keeps the book of what
// the host asked for, against which the invariants of Scenario.h are checked
// after every event and step. Its parts: Runner.cpp plays the steps and the
// world's events, HostCalls.cpp makes the host's calls, Invariants.cpp holds
// one function per invariant.
#pragma once

#include "sim/Checks.h"
#include "sim/Scenario.h"
#include "sim/SimWorld.h"

#include "driver/clsOutputDriver.h"
#include "link/HWInterface.h"
#include "link/Protocol.h"
#include "platform/HostHelper.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::sim {

inline constexpr std::size_t PendingBound = 3 * LastChannel + 64;
inline constexpr Time HostTurn = 100 * Ms;
// How late a value on a free line may reach the wire beyond its byte times.
inline constexpr Time LatencySlack = 2 * Ms;
inline constexpr std::size_t MaxEvents = 4'000'000;
inline constexpr Time Settle = 3000 * Ms;

inline bool isStateCommand(std::uint8_t code)
{
    return code == ResetInterface || code == EnableTx || code == DisableTx || code == EnableRx || code == DisableRx;
}

// The helper the host passes at init: DMX-In values go to `onValue`.
class Helper : public HostHelper {
public:
    std::function<void(int channel, int value)> onValue;
    void invoke(std::string_view name, const std::vector<HelperArg>& args) override
    {
        if (name != "VLMR_DMXIn_SetChannel" || args.size() != 2 || !onValue) {
            return;
        }
        const auto* channel = std::get_if<std::int32_t>(&args[0]);
        const auto* value = std::get_if<std::uint8_t>(&args[1]);
        if (channel != nullptr && value != nullptr) {
            const auto handler = onValue;
            handler(*channel, *value);
        }
    }
};

class Runner {
public:
    // A value the host set while a session of a port was open, with how
    // many state commands it had made before it in that session.
    struct BookedValue {
        int value;
        int statesBefore;
        std::uint64_t set;      // World::sequence when it was set
        bool obsolete = false;  // a Reset came after it: it may still arrive, or not
    };
    struct SessionBook {
        int issued = 0;
        int applied = 0;
        // By channel, the values set (older ones dropped once a newer one
        // has been checked); and the last value of each channel that
        // reached the interface, with the write it came in.
        std::vector<std::vector<BookedValue>> values = std::vector<std::vector<BookedValue>>(LastChannel + 1);
        std::vector<std::pair<int, std::uint64_t>> lastOnWire =
            std::vector<std::pair<int, std::uint64_t>>(LastChannel + 1, {-1, 0});
        bool checked = false;
    };

    explicit Runner(const Scenario& scenario);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    Outcome play();

private:
    // --- playing the schedule (Runner.cpp) --------------------------------------
    void fail(const std::string& kind, const std::string& what);
    void perform(const Action& a);
    void afterEvent();
    void afterStep();
    void wait(Time t);
    void runUntil(Time target);
    // The world's events the host answers.
    void portOpened(int);
    void portClosing(int);
    void dmxInHandled(int channel, int value, const Helper* via);
    // The interface, the cable and the host's frame timer.
    void interfaceSends(std::vector<int> channels, int seed, int messages, bool codes);
    static int floodChannel(int seed, int i, bool codes);
    static int floodValue(int seed, int i, bool codes);
    static std::uint8_t messageCode(int n);
    void settleStream();
    void cut(int p);
    void yank(const Action& a);
    void unplug(int p);
    void startShow(const Action& a);
    void scheduleShow(std::uint64_t generation);

    // --- the host's calls (HostCalls.cpp) ---------------------------------------
    template <class Call>
    void call(const char* name, Call&& what);

    bool haveDriver() const { return driver_ != nullptr; }
    // Whether the host calls the object whose init was the newest: the one
    // that owns the interface, whose calls the expectations follow.
    bool isOwner() const { return driver_ && driver_.get() == owner_; }
    // Whether the object the host calls has been inited: an older object
    // that a newer init took the interface from.
    // The host calls such an object only while a newer one owns the
    // interface, and inits an object before it calls it.
    bool olderInUse() const { return driver_ && inited_.contains(driver_.get()) && owner_ != nullptr; }
    std::size_t ownerWaiting() const;
    void newObject();

    // What the owner holds: an older object's calls must leave it alone.
    // (Addresses only: the snapshot keeps nothing alive.)
    struct OwnerState {
        const HWInterface* link = nullptr;
        const HostHelper* helper = nullptr;
        bool open = false;
    };
    OwnerState ownerState() const;
    bool portOpen() const { return world_.serial != nullptr && world_.serial->portOpen(); }
    int port() const { return world_.serial != nullptr ? world_.serial->commPort() : 0; }
    Device::Session* session();
    SessionBook& book() { return books_[{port(), world_.device(port()).sessions.size() - 1}]; }
    void statesIssued(int count);
    void resetPoint();

    void hostSet(int channel, int value);
    void hostEnable();
    void hostDisable();
    void hostTerm();
    void hostInit(const Action& a);
    void hostRelease();
    void replaceObject();
    void releaseIfIdle();
    void configure(const Action& a);
    void portChosen();

    class ViewWithHooks : public SimConfigView {
    public:
        ViewWithHooks(Runner& runner, const Action& a);
        void showModal() override;
        // Another port: the link closes the one it had (open or lost), and
        // what waited to be decoded goes with it.
        void beforeClick(const std::string& control) override;
        void afterClick(const std::string& control) override;
        // The labels show the texts modMain has: the interface's last word.
        void setText(std::string_view control, const std::string& text) override;

    protected:
        static std::vector<Click> clicksFor(const Action& a);

    private:
        Runner& runner_;
    };
    friend class ViewWithHooks;

    // --- invariants, one function each, named as in Scenario.h (Invariants.cpp)
    void checkHeldState(const char* when);
    void checkNothingStuck();
    void checkClosedSessions();
    void checkCloseWithNothingWaiting();
    void checkCommandOrder(int port, std::size_t sessionIndex, std::uint64_t written,
                           const std::vector<std::uint8_t>& command);
    void checkBounds();
    void checkDmxInRange(int channel, int value);
    void checkReadouts(const char* when);
    void expectOnWireSoon(int channel, int value);
    void checkPortLiveness();
    void checkOwnerKept(const OwnerState& before, const char* what);
    void checkDmxInOwner(const Helper* via);
    void checkHostTurn(Time late);
    void checkSpin();
    void checkClamp(int written, int clamped, int value);
    // What the checks share.
    const char* missingValue(SessionBook& b, int before, int& channelOut, int& valueOut);
    bool inputDecoded();

    const Scenario& scenario_;
    // QUILLON_SIM_TRACE=1: every host call and every command the interface
    // applies, on standard error.
    bool trace_ = std::getenv("QUILLON_SIM_TRACE") != nullptr;
    World world_;
    Outcome outcome_;
    std::size_t step_ = 0;
    // The object the host calls now and its helper; the host's other object
    // (it made a new one before letting go of this one); one let go of,
    // which goes once idle.
    std::shared_ptr<Helper> helper_;
    std::unique_ptr<clsOutputDriver> driver_;
    std::shared_ptr<Helper> otherHelper_;
    std::unique_ptr<clsOutputDriver> other_;
    std::shared_ptr<Helper> dyingHelper_;
    std::unique_ptr<clsOutputDriver> dying_;
    bool dyingWasOwner_ = false;
    // The object whose init was the newest, while it lives and is not
    // terminated, and its helper.
    const clsOutputDriver* owner_ = nullptr;
    std::set<const clsOutputDriver*> inited_;
    const Helper* ownerHelper_ = nullptr;
    Action dialog_;
    int dialogOpen_ = 0;
    int callDepth_ = 0;
    Time hostBlocked_ = 0;  // time the host's calls took, all told
    bool initialised_ = false;
    bool enabled_ = false;
    bool expectTx_ = false;
    bool expectRx_ = false;
    HandlerAct handlerAct_ = HandlerAct::Nothing;
    InputLedger ledger_{[this](const std::string& kind, const std::string& what) { fail(kind, what); }};
    LatencyWatch latency_{[this](const std::string& kind, const std::string& what) { fail(kind, what); }};
    PortLiveness liveness_{[this](const std::string& kind, const std::string& what) { fail(kind, what); }};
    std::array<std::int16_t, LastChannel> want_ = [] {
        std::array<std::int16_t, LastChannel> none{};
        none.fill(-1);
        return none;
    }();
    std::map<std::pair<int, std::size_t>, SessionBook> books_;
    int showPeriod_ = 0;
    int showChannels_ = 0;
    std::uint32_t showSeed_ = 0;
    std::uint64_t showGeneration_ = 0;
};

}  // namespace quillon::sim
