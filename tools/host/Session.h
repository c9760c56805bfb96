// What the script's commands act on in quillon-host: the plugin through its
// C interface, the helper object and the built-in emulator. Filled in by
// main before the first line runs.
#pragma once

#include "Script.h"

#include <functional>
#include <string>

#include "quillon/Quillon.h"

namespace quillon::emu {
class Emulator;
class Controller;
}  // namespace quillon::emu

namespace quillon::host {

class HelperObject;

class PluginLoader;

struct Session final : PluginCalls {
    QuillonOutputDriver* driver = nullptr;  // the host's reference; empty once released
    PluginLoader* loader = nullptr;         // where create makes a new one
    QuillonGuid clsid{};
    bool releaseOnDmxIn = false;
    HelperObject* helper = nullptr;
    std::string fileName;
    emu::Emulator* emulator = nullptr;
    emu::Controller* emulatorControl = nullptr;
    bool emulatorOn = false;  // known before the plugin is loaded
    // Runs before each init call with its title and file (the emulated show
    // writes the emulator's COM number into the settings there).
    std::function<void(const std::string& title, const std::string& file)> beforeInit;

    CallResult init(const std::string& title, const std::string& file) override;
    CallResult call(BoolCall which) override;
    CallResult setChannel(std::int32_t& channel, std::int32_t& value) override;
    CallResult pluginName() override;
    std::string pluginFileName() const override { return fileName; }
    bool dmxInHolds(int channel, int value) const override;
    CallResult releaseObject(bool onNextDmxIn) override;
    CallResult createObject() override;
    // The helper's VLMR_DMXIn_SetChannel, after the value was printed.
    void dmxInArrived(int channel, int value);
    bool hasEmulator() const override { return emulatorOn; }
    std::vector<std::string> emulate(const std::string& line) override;
    std::vector<std::string> emulatorHelp() const override;
};

}  // namespace quillon::host
