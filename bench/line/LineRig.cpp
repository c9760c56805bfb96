// The line bench's rig: the event loop, the driver object, the emulator and
// the table of figures.
#include "line/LineRig.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>

namespace quillon::bench {

// Only the outermost event is timed: depth_ is above zero while an event is being delivered, so
// whatever a nested loop or a direct send hands out in that time already lies within the outer
// measurement and would be counted twice.
bool BenchApplication::notify(QObject* receiver, QEvent* event)
{
    if (depth_ > 0 || receiver == own_) {
        // The bench's own event raises the depth too, so events sent from inside its handler stay
        // uncounted as well.
        ++depth_;
        const bool handled = QApplication::notify(receiver, event);
        --depth_;
        return handled;
    }
    ++depth_;
    const auto start = Clock::now();
    const bool handled = QApplication::notify(receiver, event);
    const auto took = Clock::now() - start;
    --depth_;
    dispatched_.total += took;
    dispatched_.longest = std::max(dispatched_.longest, took);
    ++dispatched_.events;
    return handled;
}

// WaitForMoreEvents blocks until something arrives, so a caller's condition or deadline is looked
// at only between turns.
void turnLoop() { QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents); }

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    // The condition is tested before the first turn, so one that already holds returns true
    // without running the loop. A long event can carry the wait past the deadline, and a condition
    // it fulfilled still counts.
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        turnLoop();
    }
    return true;
}

void runFor(std::chrono::milliseconds time)
{
    const auto end = Clock::now() + time;
    // The limit lies one second beyond the time, so that the condition ends the wait and not the
    // limit.
    runUntil([&] { return Clock::now() >= end; }, time + 1s);
}

namespace {

void check(QuillonResult r, QuillonText& error, const char* call)
{
    const std::string text = host::takeErrorText(r, error);
    if (r != QUILLON_OK) {
        fail(std::string(call) + " failed: " + text);
    }
}

template <typename Method>
void callTrue(QuillonOutputDriver* driver, Method method, const char* name)
{
    // Starts as false, so a method that leaves it unwritten ends the bench like one that answers
    // false.
    QuillonBool result = QUILLON_FALSE;
    QuillonText error{};
    check(method(driver, &result, &error), error, name);
    if (result == QUILLON_FALSE) {
        fail(std::string(name) + " returned false");
    }
}

QuillonOutputDriver* create(host::PluginLoader& plugin)
{
    std::string why;
    QuillonOutputDriver* driver = plugin.createDriver(QUILLON_CLSID_clsOutputDriver, why);
    if (driver == nullptr) {
        fail(why);
    }
    return driver;
}

// Hands back the same object, so LineRig can silence the helper within its initializer list,
// before the session's init is given it.
host::HelperObject& quiet(host::HelperObject& helper)
{
    helper.setPrintsValues(false);
    return helper;
}

std::vector<Row> rows;

}  // namespace

DriverSession::DriverSession(host::PluginLoader& plugin, host::HelperObject& helper) : driver_(create(plugin))
{
    const std::string title = "Velomar";
    const std::string file = "Quillon.so";
    // Both texts are made from the strings' own data pointers, so title and file have to live
    // until init has returned.
    const QuillonText t = quillon_text_borrow(title.data(), title.size());
    const QuillonText f = quillon_text_borrow(file.data(), file.size());
    QuillonHostHelper* h = helper.iface();
    QuillonBool result = QUILLON_FALSE;
    QuillonText error{};
    check(driver_->vtbl->init(driver_, &t, &f, &h, &result, &error), error, "init");
    check(driver_->vtbl->Enable(driver_, &result, &error), error, "Enable");
}

DriverSession::~DriverSession()
{
    QuillonBool result = QUILLON_FALSE;
    QuillonText error{};
    // Term needs the object, so Release comes last and driver_ is not used after it.
    check(driver_->vtbl->Term(driver_, &result, &error), error, "Term");
    driver_->vtbl->Release(driver_);
}

void DriverSession::disable() { callTrue(driver_, driver_->vtbl->Disable, "Disable"); }
void DriverSession::enable() { callTrue(driver_, driver_->vtbl->Enable, "Enable"); }

void DriverSession::set(int channel, int value)
{
    std::int32_t c = channel;
    std::int32_t v = value;
    QuillonBool result = QUILLON_FALSE;
    QuillonText error{};
    check(driver_->vtbl->SetChannel(driver_, &c, &v, &result, &error), error, "SetChannel");
}

// Members are built in the order the struct declares them: emulator, helper, session. Destruction
// runs backwards, so the session's Term still finds the helper and the emulator alive.
LineRig::LineRig(const Context& c, bool loopback, bool trace)
    : emulator(c.emulator, c.root / "ports", {loopback, trace}),
      session(*c.plugin, quiet(helper))
{
    runUntil([&] { return emulator.stats().commands >= 4; }, 10s);
    runFor(200ms);
}

void addRow(Row row) { rows.push_back(std::move(row)); }

void printRows()
{
    std::printf("\n%-52s %-26s %-12s %-12s %s\n", "figure", "limit", "measured", "ratio", "goal");
    for (const Row& r : rows) {
        std::printf("%-52s %-26s %-12s %-12s %s\n", r.figure.c_str(), r.limit.c_str(), r.measured.c_str(),
                    r.ratio.c_str(), r.goal.c_str());
    }
}

void reportMemory(const char* name, const char* row, const std::vector<std::pair<double, long>>& rss, double elapsed)
{
    long first = 0;
    long last = 0;
    long most = 0;
    for (const auto& [at, kb] : rss) {
        if (at >= 5.0) {
            // Zero stands for not yet set, so the first sample at or after 5 s becomes the base.
            first = first == 0 ? kb : first;
            last = kb;
            most = std::max(most, kb);
        }
    }
    std::printf("%s: resident %ld kB at 5 s, %ld kB at %.0f s, at most %ld kB (%zu samples)\n", name, first, last,
                elapsed, most, rss.size());
    // Growth is measured to the peak, not to the last sample: 40,000 kB at 5 s, a peak of 40,600
    // and 40,100 at the end give 600 kB, which misses the goal.
    const long growth = most - first;
    addRow({std::string(row) + ": host's memory growth from 5 s to " + fixed(elapsed, 0) + " s", "flat",
            first > 0 ? std::to_string(growth) + " kB" : "no samples", std::to_string(first) + " kB at 5 s",
            first > 0 && growth <= 512 ? "met (<= 512 kB)" : "MISSED (<= 512 kB)"});
}

}  // namespace quillon::bench
