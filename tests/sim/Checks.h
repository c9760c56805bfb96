// Invariants of the simulated world that follow a run from start to end:
// each is told what happens (by the runner and the world) and reports a
// broken rule at once, through the runner's fail.
//
// - InputLedger: every message the interfaces sent, from the line to the
//   plugin's reads to the host. DMX-In values reach the host in the order
//   they were sent; a value that does not is covered by a cable pulled or a
//   closed port while it was on its way, a drop the log counts (the input
//   bound, or Disable and Term, after which the input that waited is gone),
//   or the object let go of; none is lost silently, none invented. After
//   Disable or Term returns no DMX-In reaches the host. The texts the host
//   and the dialog are shown (the version, the monitor's figures) are what
//   the interface last said.
// - LatencyWatch: a value set while nothing waits and the line is free is on
//   the wire within a few byte times.
// - PortLiveness: while enabled, a port that has been there to open for
//   longer than the port watch's interval (and a margin) is open again,
//   however often the cable went.
#pragma once

#include "sim/SimWorld.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillon::sim {

using Fail = std::function<void(const std::string& kind, const std::string& what)>;

class InputLedger {
public:
    // The four texts the host and the dialog show.
    enum Readout : std::size_t { VersionText, StartCodeText, HighestChannelText, RefreshRateText, ReadoutCount };
    using Readouts = std::array<std::string, ReadoutCount>;

    explicit InputLedger(Fail fail) : fail_(std::move(fail)) {}

    // --- the world's side
    void sent(std::uint64_t message, int port, const std::vector<std::uint8_t>& bytes, Time at);
    // Bytes the plugin read, in order; `waiting` is the input its link held
    // before them (none: no link took them).
    void read(const std::vector<ByteTag>& tags, std::optional<std::size_t> waiting, Time now);
    void lost(const std::vector<ByteTag>& tags);
    // A port opened: the next byte read begins a fresh stream.
    void portOpened()
    {
        freshStream_ = true;
        ++streams_;
    }
    // The plugin closes the port (a port change, Disable, Term, the link
    // letting go): what waited to be decoded is dropped and counted in the
    // log; none of it reaches the host after the close.
    void portClosed(Time now, std::size_t waiting);
    // The line is quiet and the plugin has decoded all it read, back at a
    // message's beginning: a stream joined mid-message is in step again.
    void streamSettled() { midStream_ = false; }
    bool midStream() const { return midStream_; }

    // --- the plugin's side
    void handed(int channel, int value);
    void logged(const std::string& line);

    // --- the host's side: the owner's calls
    // Disable or Term returned: what was read is handed over or dropped (and
    // counted), and no DMX-In reaches the host until the port may open again.
    // `waiting`: the input the owner's link held before the call.
    void switchedOff(Time now, std::size_t waiting);
    void mayReceive() { off_ = false; }
    // The link that held the input was let go of (a release, a new init):
    // what it held goes with it.
    void letGo();
    // No object listens (the owner was let go of while an older object
    // lives on, its link still reading): what is read meanwhile is nobody's.
    void unheard(bool on) { unheard_ = on; }
    // The texts were set back (init: all four; the dialog's port choice: the
    // version) while the link still held `waiting` bytes to decode.
    void readoutsReset(bool all, std::size_t waiting);

    // --- checks
    // At the end: every value read and decoded (all but the last
    // `undecoded` bytes) was handed or dropped, and the log counted what
    // was dropped.
    void checkAccounted(std::size_t undecoded, Time now);
    // The overrun note comes within a second or so of a drop.
    void checkOverrunNoted(Time now, bool linkListens);
    // `shown` are the texts as modMain or the dialog has them; only at a
    // quiet point (everything read decoded).
    void checkReadouts(const Readouts& shown, const std::string& where);

private:
    struct Message {
        int port = 0;
        std::vector<std::uint8_t> bytes;
        Time sentAt = 0;
        std::size_t readCount = 0;
        bool headLost = false;   // its first byte was never read
        bool unchecked = false;  // read in a stream joined mid-message
        std::uint64_t stream = 0;
        std::uint64_t firstRead = 0;
        std::uint64_t lastRead = 0;
        enum class Fate : std::uint8_t { Open, Handed, Dropped } fate = Fate::Open;
    };
    Message& message(std::uint64_t id) { return messages_[id - 1]; }
    bool complete(const Message& m) const { return !m.headLost && m.readCount == m.bytes.size(); }
    bool isValue(const Message& m) const;
    // Whether a value not handed is covered, and by what (nullptr: not).
    const char* cover(const Message& m) const;
    static int channelOf(const Message& m);
    std::string describe(const Message& m) const;
    std::uint64_t droppedMatch(int channel, int value);
    void dropCovered();
    std::optional<std::string> readoutOf(const Message& m, Readout which) const;

    Fail fail_;
    std::vector<Message> messages_;
    std::uint64_t readTotal_ = 0;
    bool freshStream_ = true;
    std::uint64_t streams_ = 0;
    std::uint64_t closeFrom_ = 0;  // what waited at the last close, and when
    std::uint64_t closeCut_ = 0;
    Time closeAt_ = 0;
    bool midStream_ = false;
    // Where the last stream that opened inside a message began: what the
    // plugin shows after it may come from bytes it took for a message.
    std::optional<std::uint64_t> garbledAt_;
    bool unheard_ = false;
    bool off_ = false;
    // Values read whole, in read order, not yet handed or dropped.
    std::vector<std::uint64_t> pending_;
    std::size_t pendingFrom_ = 0;
    // Input dropped past the bound: the read offsets from..to, and when.
    struct Cut {
        std::uint64_t from;
        std::uint64_t to;
        Time at;
    };
    std::vector<Cut> cuts_;
    std::vector<Cut> closes_;  // what waited at each close (of the port, or Disable's and Term's)
    const Cut* overrunOf(const Message& m) const;
    // Read offsets before which input was dropped: by Disable or Term, with
    // the link that was let go of.
    std::uint64_t switchOffCut_ = 0;
    std::uint64_t letGoCut_ = 0;
    Time switchOffAt_ = 0;
    std::uint64_t switchOffFrom_ = 0;
    void owe(const Message& m, std::uint64_t from, Time at);
    std::vector<std::pair<Time, std::size_t>> owed_;  // bytes of values dropped, and when
    std::size_t notedBytes_ = 0;
    std::optional<Time> unnotedDrop_;
    // Messages that set a text, in read order, and where each text was last
    // set back (a read offset: messages read after it count).
    std::vector<std::uint64_t> readoutMessages_;
    std::array<std::uint64_t, ReadoutCount> resetAt_{};
};

class LatencyWatch {
public:
    explicit LatencyWatch(Fail fail) : fail_(std::move(fail)) {}
    // A value set at `set` (World::sequence) on a free line must be applied
    // by `deadline`.
    void expect(int port, std::size_t session, int channel, int value, std::uint64_t set, Time deadline);
    void applied(int port, std::size_t session, int channel, std::uint64_t written);
    // Called at each deadline; a session that ended (closed, cut) owes nothing.
    void check(Time now, const std::function<bool(int port, std::size_t session)>& sessionLive);

private:
    struct Expected {
        int port;
        std::size_t session;
        int channel;
        int value;
        std::uint64_t set;
        Time deadline;
    };
    Fail fail_;
    std::vector<Expected> expected_;
};

class PortLiveness {
public:
    explicit PortLiveness(Fail fail) : fail_(std::move(fail)) {}
    // While armed (Enable, until Disable, Term, a release or a port change
    // that left the port closed) the link must keep its port open.
    void arm(bool on);
    bool armed() const { return armed_; }
    // Looked at after every event: the port the link uses, whether it could
    // be opened now, and whether it is open.
    void look(Time now, int port, bool openable, bool open);
    static constexpr Time Margin = 500 * Ms;

private:
    Fail fail_;
    bool armed_ = false;
    int port_ = 0;
    std::optional<Time> openableSince_;
};

}  // namespace quillon::sim
