// Test doubles for every platform seam, installed for the length of one test.
//
// FakeSerial records every write, so a test asserts the exact bytes on the
// wire, and delivers bytes as receive events. The plugin folder is a fresh
// temporary folder, so the real log file is written and read back.
#pragma once

#include "platform/Platform.h"
#include "platform/PlatformError.h"
#include "support/TempFolder.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quillon::test {

using Bytes = std::vector<std::uint8_t>;

// DMX-In values as the interface sends them: channel (i % 256) + 1 with value
// i % 251, for i in [first, first + count).
Bytes dmxIn(int first, int count);

class FakeSerial : public SerialControl {
public:
    void setCommPort(int port) override;
    int commPort() const override { return port_; }
    void setPortOpen(bool open) override;
    bool portOpen() const override { return open_; }
    void output(std::span<const std::uint8_t> bytes) override;
    std::vector<std::uint8_t> input() override;

    // Makes `bytes` wait on the line and raises the receive event.
    void deliver(const Bytes& bytes);
    // Makes `bytes` wait on the line without a receive event, as bytes that
    // come while the receive handler runs a nested loop.
    void arriveUnannounced(const Bytes& bytes) { waiting_.insert(waiting_.end(), bytes.begin(), bytes.end()); }
    // The device goes away: the port closes itself with `why`.
    void lose(const std::string& why);

    Failure lastFailure() const override { return failure; }
    Failure failure;  // what lastFailure() answers

    // The line's backlog as the control reports it. With `backlogGrows`
    // every write adds its bytes to it, as a line that is behind would.
    std::size_t bytesToWrite() const override { return backlog; }
    void requestDrained(std::size_t bytes) override;
    // The line carried bytes: the backlog becomes `bytes`, and a drain
    // request whose mark has been reached is answered, as the event loop
    // would answer it.
    void setBacklog(std::size_t bytes);
    // Lets the line carry everything, answering drain requests until
    // nothing is asked any more.
    void drainLine();
    std::size_t backlog = 0;
    bool backlogGrows = false;
    // A write accepted earlier failed: the port closes and the failure is
    // reported, as a control does from its event loop.
    void failWrites(const std::string& reason);
    std::optional<std::size_t> drainMark;  // the outstanding request

    // Every write, one entry per write, and all bytes flattened.
    std::vector<Bytes> writes;
    Bytes written() const;
    void clearWrites() { writes.clear(); }

    // Behaviour switches.
    bool failOpen = false;     // opening leaves the port closed
    bool throwOnOpen = false;  // opening raises an error
    bool throwOnPort = false;  // renumbering raises an error
    int opens = 0;
    int closes = 0;
    std::vector<int> portsSet;

private:
    int port_ = 1;
    bool open_ = false;
    Bytes waiting_;
};

class FakeTimer : public Timer {
public:
    // A timer that goes leaves the platform's list of timers.
    explicit FakeTimer(std::function<void(FakeTimer*)> gone = nullptr) : gone_(std::move(gone)) {}
    ~FakeTimer() override
    {
        if (gone_) {
            gone_(this);
        }
    }
    FakeTimer(const FakeTimer&) = delete;
    FakeTimer& operator=(const FakeTimer&) = delete;
    void setInterval(int milliseconds) override { interval = milliseconds; }
    void setEnabled(bool on) override { enabled_ = on; }
    bool enabled() const override { return enabled_; }
    void fire() { tick(); }
    int interval = 0;

private:
    std::function<void(FakeTimer*)> gone_;
    bool enabled_ = false;
};

class MemorySettings : public SettingsStore {
public:
    using Key = std::tuple<std::string, std::string, std::string>;
    std::optional<std::string> getSetting(const std::string& application, const std::string& section,
                                          const std::string& key) override;
    void saveSetting(const std::string& application, const std::string& section, const std::string& key,
                     const std::string& value) override;
    std::map<Key, std::string> values;
    std::vector<std::string> reads;   // keys in the order read
    std::vector<std::string> writes;  // keys in the order written
    bool failReads = false;
    bool failWrites = false;
};

class TestPlatform : public Platform {
public:
    TestPlatform();
    ~TestPlatform() override;

    std::unique_ptr<SerialControl> createSerialControl() override;
    std::unique_ptr<Timer> createTimer() override;
    // The configuration window Configure shows: what `makeConfigView` makes,
    // none without it.
    std::unique_ptr<ConfigView> createConfigView() override { return makeConfigView ? makeConfigView() : nullptr; }
    std::function<std::unique_ptr<ConfigView>()> makeConfigView;
    SettingsStore& settings() override { return settingsStore; }
    void showInformation(const std::string& title, const std::string& text) override;
    std::filesystem::path pluginFolder() override { return folder; }
    // The test's clock: it stands still unless a test moves it, so how long
    // the plugin's own work takes on a busy machine (a receive turn, a
    // batch's budget) never changes what a test sees. A test that wants the
    // system's clock empties it.
    std::chrono::steady_clock::time_point now() override { return clock ? *clock : Platform::now(); }
    std::optional<std::chrono::steady_clock::time_point> clock =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

    // The serial control created last (the plugin's comMain).
    FakeSerial* serial = nullptr;
    // The timers made here that are still alive, oldest first.
    std::vector<FakeTimer*> timers;
    MemorySettings settingsStore;
    struct Box {
        std::string title;
        std::string text;
    };
    std::vector<Box> boxes;
    // Run inside the message box, as a nested event loop would.
    std::function<void()> whileBoxOpen;
    std::filesystem::path folder;

    // The log file's lines without their time stamps, e.g.
    // "[HWInterface] init: Port opened (Debuglevel 2)".
    std::vector<std::string> logLines() const;
    void clearLog() const;

private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    PlatformScope scope_;
    TempFolder temp_{"test"};
};

}  // namespace quillon::test
