// The configuration window as data: every control with its kind, container,
// text and place, in twips as the window was drawn. Each toolkit's view is
// built from this one table, so the Qt window and a native one cannot drift
// apart, and the behaviour in frmConfig finds its controls by these names.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <string_view>

namespace quillon::dialog {

enum class ControlKind {
    Frame,
    Label,
    DropDownList,  // a list to pick from; nothing can be typed in
    CheckBox,
    Timer,
};

struct ControlSpec {
    std::string_view name;
    ControlKind kind;
    std::string_view container;  // "" is the window itself
    std::string_view text;
    // Relative to the container's client area, in twips.
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool border = false;   // labels: a single-line border
    bool centred = false;  // labels: text centred horizontally
    int interval = 0;      // timers: milliseconds; they run from the start
};

// Control names, as the behaviour and the tools use them.
namespace control {
inline constexpr std::string_view frmCommunication = "frmCommunication";
inline constexpr std::string_view Label1 = "Label1";
inline constexpr std::string_view cmbCOM = "cmbCOM";
inline constexpr std::string_view Label2 = "Label2";
inline constexpr std::string_view Label3 = "Label3";
inline constexpr std::string_view lblInterfaceVersion = "lblInterfaceVersion";
inline constexpr std::string_view frmDMXOut = "frmDMXOut";
inline constexpr std::string_view chkDMXOutActive = "chkDMXOutActive";
inline constexpr std::string_view frmDMXIn = "frmDMXIn";
inline constexpr std::string_view chkDMXInActive = "chkDMXInActive";
inline constexpr std::string_view Label4 = "Label4";
inline constexpr std::string_view lblLastStartCode = "lblLastStartCode";
inline constexpr std::string_view Label5 = "Label5";
inline constexpr std::string_view lblHighestChannel = "lblHighestChannel";
inline constexpr std::string_view Label6 = "Label6";
inline constexpr std::string_view lblRefreshRate = "lblRefreshRate";
inline constexpr std::string_view timShowInfos = "timShowInfos";
inline constexpr std::string_view timUpdateStats = "timUpdateStats";
}  // namespace control

inline constexpr std::string_view WindowCaption = "Configuration";
inline constexpr int ClientWidth = 4215;
inline constexpr int ClientHeight = 3975;

inline constexpr std::array<std::string_view, 9> ComEntries = {
    "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9",
};

inline constexpr int StatsInterval = 100;

// Containers come before the controls they hold, so a view can build the
// table top to bottom.
inline constexpr std::array<ControlSpec, 18> Controls = {{
    {control::frmCommunication, ControlKind::Frame, "", "Communications", 120, 120, 3975, 1575},
    {control::Label1, ControlKind::Label, control::frmCommunication, "COM-Port:", 120, 300, 735, 255},
    {control::cmbCOM, ControlKind::DropDownList, control::frmCommunication, "", 960, 240, 975, 315},
    {control::Label2, ControlKind::Label, control::frmCommunication, "(Use the VCP-Driver)", 2040, 280, 1815, 255},
    {control::Label3, ControlKind::Label, control::frmCommunication, "Version:", 120, 740, 855, 255},
    {control::lblInterfaceVersion, ControlKind::Label, control::frmCommunication, "No Interface found", 960, 720, 2895,
     735, true},
    {control::frmDMXOut, ControlKind::Frame, "", "DMX-Out", 120, 1800, 3975, 615},
    {control::chkDMXOutActive, ControlKind::CheckBox, control::frmDMXOut, "DMX-Out active", 120, 240, 2055, 255},
    {control::frmDMXIn, ControlKind::Frame, "", "DMX-In", 120, 2520, 3975, 1335},
    {control::chkDMXInActive, ControlKind::CheckBox, control::frmDMXIn, "DMX-In active", 120, 240, 2055, 255},
    {control::Label4, ControlKind::Label, control::frmDMXIn, "Last startcode:", 480, 500, 1695, 255},
    {control::lblLastStartCode, ControlKind::Label, control::frmDMXIn, "0", 2280, 480, 1575, 255, true, true},
    {control::Label5, ControlKind::Label, control::frmDMXIn, "Highest channel:", 480, 740, 1695, 255},
    {control::lblHighestChannel, ControlKind::Label, control::frmDMXIn, "0", 2280, 720, 1575, 255, true, true},
    {control::Label6, ControlKind::Label, control::frmDMXIn, "Refresh rate:", 480, 980, 1695, 255},
    {control::lblRefreshRate, ControlKind::Label, control::frmDMXIn, "0 Hz", 2280, 960, 1575, 255, true, true},
    {control::timShowInfos, ControlKind::Timer, "", "", 0, 0, 0, 0, false, false, StatsInterval},
    {control::timUpdateStats, ControlKind::Timer, control::frmDMXIn, "", 0, 0, 0, 0, false, false, StatsInterval},
}};

constexpr std::optional<ControlSpec> findControl(std::string_view name)
{
    for (const ControlSpec& spec : Controls) {
        if (spec.name == name) {
            return spec;
        }
    }
    return std::nullopt;
}

// 1440 twips make an inch, so 15 twips are one pixel at 96 dots per inch.
inline constexpr int TwipsPerInch = 1440;

inline int twipsToPixels(int twips, double dotsPerInch)
{
    return static_cast<int>(std::lround(twips * dotsPerInch / TwipsPerInch));
}

}  // namespace quillon::dialog
