// The Qt backend of every platform seam. It lives on the thread of the
// host's QApplication and needs that application object to exist; it never
// creates one.
#pragma once

#include "platform/Platform.h"
#include "backends/qt/QtSettingsStore.h"

namespace quillon::qt {

class QtPlatform : public Platform {
public:
    std::unique_ptr<SerialControl> createSerialControl() override;
    std::unique_ptr<Timer> createTimer() override;
    // The Qt Widgets window; none for a host with only a core application
    // (widgets need a QApplication).
    std::unique_ptr<ConfigView> createConfigView() override;
    SettingsStore& settings() override { return settings_; }
    // QMessageBox::information; with no screen to show it on (offscreen or
    // minimal platform, or no QApplication) one line on standard error.
    void showInformation(const std::string& title, const std::string& text) override;
    // The folder of the file this backend was linked into (the plugin file).
    std::filesystem::path pluginFolder() override;

    static bool canShowWindows();

private:
    QtSettingsStore settings_;
};

}  // namespace quillon::qt
