// The Win32 backend of every platform seam. It lives while the component has
// objects; everything it creates belongs to the thread that asked for it
// (the host's apartment thread).
#pragma once

#include "platform/Platform.h"
#include "backends/win32/RegistrySettings.h"

#include <string>

namespace quillon::win32 {

class Win32Platform : public Platform {
public:
    // Serial controls' hidden windows carry `serialCaption`, the name tools
    // look for.
    explicit Win32Platform(std::wstring serialCaption) : serialCaption_(std::move(serialCaption)) {}

    std::unique_ptr<SerialControl> createSerialControl() override;
    std::unique_ptr<Timer> createTimer() override;
    // The native window (ConfigWindow), one per showing.
    std::unique_ptr<ConfigView> createConfigView() override;
    SettingsStore& settings() override { return settings_; }
    void showInformation(const std::string& title, const std::string& text) override;
    std::filesystem::path pluginFolder() override;

private:
    std::wstring serialCaption_;
    RegistrySettings settings_;
};

}  // namespace quillon::win32
