// frmConfig: the dialog's event handlers and the toolkit's rules for
// changes made from code.
#include "dialog/frmConfig.h"

#include "dialog/ControlTable.h"
#include "link/HWInterface.h"
#include "platform/Platform.h"

#include <functional>
#include <string>

namespace quillon::dialog {
namespace {

std::unique_ptr<Timer> makeTimer(std::string_view name, std::function<void()> onTick)
{
    const auto spec = findControl(name);
    std::unique_ptr<Timer> timer = platform().createTimer();
    timer->setInterval(spec->interval);
    timer->setHandler(std::move(onTick));
    timer->setEnabled(true);
    return timer;
}

// "COM7" -> 7: the number is the entry's last character; anything else is 0.
std::uint8_t portFromEntry(const std::string& entry)
{
    if (entry.empty() || entry.back() < '0' || entry.back() > '9') {
        return 0;
    }
    return static_cast<std::uint8_t>(entry.back() - '0');
}

}  // namespace

frmConfig::frmConfig(ConfigView& view, ConfigState& state)
    : view_(view),
      state_(state),
      timShowInfos_(makeTimer(control::timShowInfos, [this] { timShowInfos_Timer(); })),
      timUpdateStats_(makeTimer(control::timUpdateStats, [this] { timUpdateStats_Timer(); }))
{
    view_.setClickHandler([this](std::string_view control) { click(control); });
}

frmConfig::~frmConfig()
{
    timShowInfos_->setEnabled(false);
    timUpdateStats_->setEnabled(false);
    view_.setClickHandler(nullptr);
}

void frmConfig::Show()
{
    Form_Load();
    view_.showModal();
    // The timers belong to the open window: none may tick once it is closed.
    timShowInfos_->setEnabled(false);
    timUpdateStats_->setEnabled(false);
    Form_Unload();
}

void frmConfig::click(std::string_view control)
{
    if (control == control::cmbCOM) {
        cmbCOM_Click();
    } else if (control == control::chkDMXInActive) {
        chkDMXInActive_Click();
    }
    // chkDMXOutActive has no handler: its state is read on unloading.
}

void frmConfig::selectEntry(std::string_view control, int index)
{
    view_.selectEntry(control, index);
    click(control);
}

void frmConfig::setChecked(std::string_view control, bool checked)
{
    if (view_.checked(control) == checked) {
        return;
    }
    view_.setChecked(control, checked);
    click(control);
}

// ---------------------------------------------------------------------------
// Event handlers. The link is held for the length of each handler; a host
// that calls Term from the dialog's nested loop leaves it empty, and then
// nothing is sent.

void frmConfig::Form_Load()
{
    if (const std::shared_ptr<HWInterface> hardware = state_.hardware()) {
        const int port = hardware->ComPort();
        if (port >= 1 && port <= static_cast<int>(ComEntries.size())) {
            selectEntry(control::cmbCOM, port - 1);
        }
    }
    setChecked(control::chkDMXOutActive, state_.dmxOutActive());
    setChecked(control::chkDMXInActive, state_.dmxInActive());
}

void frmConfig::cmbCOM_Click()
{
    state_.forgetInterfaceVersion();
    const std::uint8_t port = portFromEntry(view_.text(control::cmbCOM));
    const std::shared_ptr<HWInterface> hardware = state_.hardware();
    if (!hardware) {
        return;
    }
    hardware->setComPort(port);
    hardware->SendCommand(NoOperation);
    hardware->SendCommand(ResetInterface);
    hardware->SendCommand(QueryVersion);
}

void frmConfig::chkDMXInActive_Click() { timUpdateStats_->setEnabled(view_.checked(control::chkDMXInActive)); }

void frmConfig::timShowInfos_Timer()
{
    const ConfigState::Readouts shown = state_.readouts();
    view_.setText(control::lblInterfaceVersion, shown.interfaceVersion);
    view_.setText(control::lblLastStartCode, shown.lastStartCode);
    view_.setText(control::lblHighestChannel, shown.highestChannel);
    view_.setText(control::lblRefreshRate, shown.refreshRate);
}

void frmConfig::timUpdateStats_Timer()
{
    const std::shared_ptr<HWInterface> hardware = state_.hardware();
    if (!hardware) {
        return;
    }
    hardware->SendCommand(QueryStartCode);
    hardware->SendCommand(QueryLastChannel);
    hardware->SendCommand(QueryFrameRate);
}

void frmConfig::Form_Unload()
{
    state_.setActive(view_.checked(control::chkDMXOutActive), view_.checked(control::chkDMXInActive));
}

}  // namespace quillon::dialog
