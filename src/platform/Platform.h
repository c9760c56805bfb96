// The platform backend: the whole of what a backend provides, every service
// the core needs from the system. The core asks the current backend; a
// backend (Qt, Win32, or the test doubles) installs itself for as long as it
// lives (PlatformScope), and counts every event it delivers (EventScope,
// platform/EventDepth.h).
#pragma once

#include "platform/ConfigView.h"
#include "platform/SerialControl.h"
#include "platform/SettingsStore.h"
#include "platform/Timer.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace quillon {

class Platform {
public:
    virtual ~Platform() = default;

    virtual std::unique_ptr<SerialControl> createSerialControl() = 0;
    virtual std::unique_ptr<Timer> createTimer() = 0;
    // The configuration window for one showing of the dialog. None where the
    // backend has no window to show (no window system, no widgets): the
    // dialog is then not shown, and Configure goes on without it.
    virtual std::unique_ptr<ConfigView> createConfigView() { return nullptr; }
    virtual SettingsStore& settings() = 0;
    // Modal information box with one OK button; returns once it is closed.
    virtual void showInformation(const std::string& title, const std::string& text) = 0;
    // The folder that holds the plugin's own file.
    virtual std::filesystem::path pluginFolder() = 0;
    // The clock the core measures its own work by (a simulation runs its own).
    virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
};

// The backend in use. Throws PlatformError when none is installed.
Platform& platform();
bool hasPlatform();

// Installs `backend` for the lifetime of the guard and puts the previous one
// back afterwards.
class PlatformScope {
public:
    explicit PlatformScope(Platform& backend);
    ~PlatformScope();
    PlatformScope(const PlatformScope&) = delete;
    PlatformScope& operator=(const PlatformScope&) = delete;

private:
    Platform* previous_;
};

}  // namespace quillon
