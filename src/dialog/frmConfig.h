// The configuration window: port choice, the two direction switches, and the
// read-outs of the interface's version and DMX-In statistics.
//
// It works on the plugin's state as the driver hands it over (ConfigState):
// the link and the direction flags. While
// it is open, timUpdateStats asks the interface for its statistics every
// 100 ms; the answers come back through the decoder into the shared status
// read-outs, and timShowInfos copies those into the labels every 100 ms. The
// flags reach the interface only after the window has closed, when Configure
// calls SetInterfaceParams.
#pragma once

#include "dialog/ConfigState.h"
#include "platform/ConfigView.h"
#include "platform/Timer.h"

#include <memory>
#include <string_view>

namespace quillon::dialog {

class frmConfig {
public:
    // The view and the state must outlive the form. The form's timers come
    // from the platform and run from the moment the form exists.
    frmConfig(ConfigView& view, ConfigState& state);
    ~frmConfig();
    frmConfig(const frmConfig&) = delete;
    frmConfig& operator=(const frmConfig&) = delete;

    // Loads, shows modally until closed, then unloads.
    void Show();

    // --- event handlers ------------------------------------------------
    void Form_Load();
    void cmbCOM_Click();
    void chkDMXInActive_Click();
    void timShowInfos_Timer();
    void timUpdateStats_Timer();
    void Form_Unload();

    // --- the toolkit's rules for changes made from code -----------------
    // Selecting an entry runs the list's click handler as a user's choice does.
    void selectEntry(std::string_view control, int index);
    // Setting a box runs its click handler when its state changes.
    void setChecked(std::string_view control, bool checked);

    Timer& timShowInfos() { return *timShowInfos_; }
    Timer& timUpdateStats() { return *timUpdateStats_; }

private:
    void click(std::string_view control);

    ConfigView& view_;
    ConfigState& state_;
    std::unique_ptr<Timer> timShowInfos_;
    std::unique_ptr<Timer> timUpdateStats_;
};

}  // namespace quillon::dialog
