// The schedule: where its choices come from, a schedule made and printed,
// played through the runner (Runner.h), and shortened while it still fails.
#include "sim/Scenario.h"

#include "sim/Runner.h"

#include <algorithm>
#include <sstream>

namespace quillon::sim {

// ---------------------------------------------------------------------------
// Choices

int SeededChooser::pick(int lo, int hi)
{
    // splitmix64: small, fast, and the same on every machine.
    state_ += 0x9E3779B97F4A7C15ULL;
    // The golden-ratio step above moves the state on by a fixed amount, and the lines below only
    // scramble a copy, so the n-th pick depends on nothing but the seed and n.
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // Both ends count, hence the one added: pick(-5, 300) has a span of 306, the remainder is 0 to
    // 305, and the result -5 to 300.
    const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
    return lo + static_cast<int>(z % span);
}

// Takes only as many bytes as the span needs, high byte first: none for a span of 1, one up to
// 256, two for the 516 channels of -1 to 514. With the bytes used up the value stays 0 and the
// pick is lo, so a short input still gives a valid schedule.
int BytesChooser::pick(int lo, int hi)
{
    const auto span = static_cast<std::uint32_t>(hi - lo) + 1;
    std::uint32_t value = 0;
    for (std::uint32_t range = 1; range < span && at_ < size_; range <<= 8) {
        value = (value << 8) | data_[at_++];
    }
    return lo + static_cast<int>(value % span);
}

// ---------------------------------------------------------------------------
// Schedules as text

std::string Action::text() const
{
    std::ostringstream out;
    switch (op) {
    case Op::Wait: out << "wait " << a << " ms"; break;
    case Op::Create: out << "create an object"; break;
    case Op::Swap: out << "call the other object"; break;
    case Op::Init: out << "init ComPort=" << a << " out=" << b << " in=" << c; break;
    case Op::Enable: out << "Enable"; break;
    case Op::Disable: out << "Disable"; break;
    case Op::Term: out << "Term"; break;
    case Op::Release: out << "release the object"; break;
    case Op::Set: out << "SetChannel " << a << " " << b; break;
    case Op::Burst: out << "SetChannel " << b << " channels from " << a << " (values " << c << ")"; break;
    case Op::Show:
        out << (a == 0 ? std::string("show stops")
                       : "show every " + std::to_string(a) + " ms, " + std::to_string(b) + " channels (values " +
                             std::to_string(c) + ")");
        break;
    case Op::Configure:
        out << "Configure for " << a << " ms";
        if (b != 0) {
            out << ", COM" << b << " at " << c << " ms";
        }
        // The boxes are bits of d, so 3 clicks both and 0 neither.
        if (d & 1) {
            out << ", DMX-Out box clicked";
        }
        if (d & 2) {
            out << ", DMX-In box clicked";
        }
        break;
    case Op::DmxIn: out << "interface sends DMX-In " << a << " " << b; break;
    case Op::Flood:
        out << "interface floods DMX-In for " << a << " ms" << (b != 0 ? " (bytes that are codes)" : "");
        break;
    case Op::Unplug: out << "unplug COM" << a; break;
    case Op::Replug: out << "plug COM" << a << " back"; break;
    case Op::BlockOpen:
        out << (b != 0 ? "COM" + std::to_string(a) + " refuses to open" : "COM" + std::to_string(a) + " opens again");
        break;
    case Op::FailWrite: out << "a write fails"; break;
    case Op::OnDmxIn: {
        // Indexed by the number of a HandlerAct, so the order here must follow that enum, and the
        // clamp's upper end must follow the count of texts.
        static const char* const acts[] = {
            "nothing", "SetChannel", "Enable", "Disable", "Term", "release", "a new object for the old"};
        out << "next DMX-In handler does: " << acts[std::clamp(a, 0, 6)];
        break;
    }
    case Op::Yank: out << "the cable goes " << a << " times, out " << b << " ms, back " << c << " ms"; break;
    }
    return out.str();
}

std::string Scenario::text() const
{
    std::ostringstream out;
    // Times are kept in microseconds, hence the divisions. The int{} casts make the byte fields
    // print as numbers rather than characters, and only the length of the version text is shown
    // because it may hold unprintable bytes.
    out << "line at " << config.lineRate * 100 << "%, driver takes " << config.driverBytes << " bytes"
        << (config.driverReports ? "" : " (reports none)") << ", boxes open " << config.boxTime / 1000.0
        << " ms, timers at least " << config.timerFloor / 1000 << " ms, log line " << config.logCost << " us"
        << (config.acknowledges ? ", every command answered" : "") << ", version " << int{config.versionByte} << " \""
        << config.versionText.size() << " characters\", " << int{config.frameRate} << " Hz, start code "
        << int{config.startCode} << "\n";
    // Numbered from 0, like Outcome::step, so a failure's step can be found in the printed list.
    for (std::size_t i = 0; i < actions.size(); ++i) {
        out << "  " << i << ": " << actions[i].text() << '\n';
    }
    return out.str();
}

// ---------------------------------------------------------------------------
// Making a schedule, playing it, shortening it

Scenario generate(Chooser& choose, const Limits& limits)
{
    // Each pick uses up part of the choice stream. Adding, removing or reordering one changes what
    // every later pick yields, and so the schedule a known seed or input stands for.
    Scenario s;
    // Full speed is listed twice to get half of the picks.
    static const double rates[] = {1.0, 1.0, 0.97, 0.8};
    static const std::size_t drivers[] = {0, 64, 4096, 20000};
    s.config.lineRate = rates[choose.pick(0, 3)];
    s.config.driverBytes = drivers[choose.pick(0, 3)];
    s.config.driverReports = choose.pick(0, 1) == 1;
    s.config.boxTime = choose.pick(0, 2) * Ms;
    s.config.timerFloor = choose.pick(0, 1) * 10 * Ms;
    s.config.logCost = choose.pick(0, 1) * 20;
    s.config.acknowledges = choose.pick(0, 3) == 0;
    if (!s.config.driverReports) {
        // A driver that reports nothing is a pseudo-terminal's: its line
        // runs at the rate it was set to, or the close could not know when
        // its bytes are out.
        s.config.lineRate = 1.0;
    }
    s.config.versionByte = static_cast<std::uint8_t>(choose.pick(0, 255));
    // The last length goes past MaxVersionText, so that an overlong text is tried as well as an
    // empty one.
    static const std::size_t versionLengths[] = {3, 0, 40, MaxVersionText + 21};
    s.config.versionText.clear();
    const std::size_t length = versionLengths[choose.pick(0, 3)];
    for (std::size_t i = 0; i < length; ++i) {
        // Any byte but the end: codes included.
        s.config.versionText.push_back(static_cast<char>(choose.pick(1, 255)));
    }
    s.config.frameRate = static_cast<std::uint8_t>(choose.pick(0, 255));
    s.config.startCode = static_cast<std::uint8_t>(choose.pick(0, 255));

    // Most runs start as a host does.
    if (choose.pick(0, 7) != 0) {
        // Picks inside braces are evaluated left to right, which keeps the schedule the same
        // everywhere; as arguments of an ordinary function call their order would be unspecified.
        s.actions.push_back({Op::Init, choose.pick(0, 4), choose.pick(0, 1), choose.pick(0, 1)});
        s.actions.push_back({Op::Enable});
    }
    // With the default limit of 80 this gives 20 to 80 actions, besides the two opening ones. A
    // byte source that runs dry ends the loop early; otherwise each further roll would be 0 and
    // pad the schedule with waits of 0 ms.
    const int count = choose.pick(limits.maxActions / 4, limits.maxActions);
    for (int i = 0; i < count && !choose.exhausted(); ++i) {
        Action a;
        // The bounds below are cumulative, so an action's share in percent is its bound less the
        // one before: Set, from 20 to 31, gets 12. Widening one branch narrows another unless all
        // later bounds move too.
        const int roll = choose.pick(0, 99);
        if (roll < 20) {
            a = {Op::Wait, choose.pick(0, 3) == 0 ? choose.pick(0, limits.maxWaitMs) : choose.pick(0, 40)};
        } else if (roll < 32) {
            // Reaches past both ends of channels 1 to 512 and values 0 to 255 on purpose, to
            // exercise the clamping.
            a = {Op::Set, choose.pick(-1, 514), choose.pick(-5, 300)};
        } else if (roll < 40) {
            // Start and length are drawn independently, so a burst may be asked to run past
            // channel 512: 100 channels from 500 would end at 599.
            a = {Op::Burst, choose.pick(1, 512), choose.pick(1, 512), choose.pick(0, 1000)};
        } else if (roll < 45) {
            a = {Op::Show, choose.pick(0, 3) == 0 ? 0 : choose.pick(limits.minShowPeriodMs, 50),
                 choose.pick(1, limits.maxShowChannels), choose.pick(0, 1000)};
        } else if (roll < 51) {
            a = {Op::Configure, choose.pick(50, 600), choose.pick(0, 4), choose.pick(0, 300), choose.pick(0, 3)};
        } else if (roll < 55) {
            a = {Op::Enable};
        } else if (roll < 59) {
            a = {Op::Disable};
        } else if (roll < 61) {
            a = {Op::Term};
        } else if (roll < 64) {
            a = {Op::Init, choose.pick(0, 4), choose.pick(0, 1), choose.pick(0, 1)};
        } else if (roll < 65) {
            a = {Op::Release};
        } else if (roll < 66) {
            a = {Op::Create};
        } else if (roll < 68) {
            a = {choose.pick(0, 1) == 0 ? Op::Create : Op::Swap};
        } else if (roll < 73) {
            a = {Op::DmxIn, choose.pick(1, 512), choose.pick(0, 255)};
        } else if (roll < 76) {
            a = {Op::Flood, choose.pick(10, limits.maxFloodMs), choose.pick(0, 1)};
        } else if (roll < 78) {
            a = {Op::Unplug, choose.pick(1, 3)};
        } else if (roll < 80) {
            a = {Op::Yank, choose.pick(2, 4), choose.pick(5, 300), choose.pick(1100, 2000)};
        } else if (roll < 85) {
            a = {Op::Replug, choose.pick(1, 3)};
        } else if (roll < 88) {
            a = {Op::BlockOpen, choose.pick(1, 3), choose.pick(0, 1)};
        } else if (roll < 90) {
            a = {Op::FailWrite};
        } else {
            // Count is the enum's end marker, not an act, so the highest pick is one below it.
            a = {Op::OnDmxIn, choose.pick(0, static_cast<int>(HandlerAct::Count) - 1)};
        }
        s.actions.push_back(a);
    }
    return s;
}

Outcome run(const Scenario& scenario)
{
    // The runner keeps a reference to the scenario, which must outlive it. A new runner for each
    // run means no books or objects carry over from the last one.
    Runner runner(scenario);
    return runner.play();
}

Scenario shorten(const Scenario& scenario, const Outcome& outcome, int maxRuns)
{
    Scenario best = scenario;
    // Actions after the failing step cannot have caused it: a failure at step 12 keeps 0 to 12,
    // which is 13 actions.
    best.actions.resize(std::min(best.actions.size(), outcome.step + 1));
    int runs = 0;
    // Large pieces go first because they save the most runs: 13 actions are tried in chunks of 6,
    // then 3, then 1. The lower bound of 1 keeps the inner loop advancing even for a single
    // action.
    for (std::size_t chunk = std::max<std::size_t>(best.actions.size() / 2, 1); chunk >= 1 && runs < maxRuns;
         chunk /= 2) {
        for (std::size_t start = 0; start < best.actions.size() && runs < maxRuns;) {
            Scenario trial = best;
            const std::size_t end = std::min(start + chunk, trial.actions.size());
            trial.actions.erase(trial.actions.begin() + static_cast<std::ptrdiff_t>(start),
                                trial.actions.begin() + static_cast<std::ptrdiff_t>(end));
            ++runs;
            const Outcome again = run(trial);
            // The kind must match, or the search could drift to a different failure. The failure
            // text would not do for this, since it holds the time, which shifts as steps go.
            if (!again.ok && again.kind == outcome.kind) {
                // Start stays put, because the actions after the dropped chunk have moved into its
                // place. Only a chunk that proved necessary is stepped over.
                best = std::move(trial);
            } else {
                start += chunk;
            }
        }
        if (chunk == 1) {
            break;
        }
    }
    return best;
}

}  // namespace quillon::sim
