// clsOutputDriver: the host's calls, the settings, and Hardware_Notify.
#include "driver/clsOutputDriver.h"

#include "driver/ConfigDialog.h"
#include "driver/SettingValues.h"
#include "driver/frmMain.h"
#include "driver/modMain.h"
#include "platform/HostHelper.h"
#include "log/Log.h"
#include "platform/Platform.h"
#include "platform/PlatformError.h"

#include <algorithm>

namespace quillon {
namespace {

constexpr const char* KeyComPort = "ComPort";
constexpr const char* KeyDMXOutActive = "DMXOutActive";
constexpr const char* KeyDMXInActive = "DMXInActive";

PlatformError badSetting(const std::string& key, const std::string& value)
{
    return PlatformError(PlatformError::Kind::TypeMismatch,
                         "Type mismatch: setting \"" + key + "\" holds \"" + value + "\", which is not a valid value");
}

}  // namespace

const std::string& clsOutputDriver::tooOldText()
{
    static const std::string text =
        "Sorry, this plugin does not support older versions of Velomar without DMX-In capabilities.\r\n"
        "Please update your Velomar installation.";
    return text;
}

clsOutputDriver::~clsOutputDriver()
{
    if (hardware_) {
        // A host that releases the driver without Term: stop listening, so the
        // link never calls back into a dead object.
        detachHardware();
    }
}

void clsOutputDriver::showHostTooOld() { platform().showInformation(TooOldTitle, tooOldText()); }

HWInterface& clsOutputDriver::requireHardware(const char* call)
{
    if (!hardware_) {
        throw PlatformError(PlatformError::Kind::ObjectNotSet,
                            std::string("Object variable not set: ") + call + " was called before init");
    }
    return *hardware_;
}

// ---------------------------------------------------------------------------
// _clsOutputDriver

bool clsOutputDriver::Disable()
{
    HWInterface& hardware = requireHardware("Disable");
    hardware.SendCommand(DisableTx);
    hardware.SendCommand(DisableRx);
    hardware.shutdown();
    return true;
}

bool clsOutputDriver::Enable()
{
    WriteLog(2, "[clsOutputDriver] Enable: Checking if hardware-object exists");
    if (!hardware_) {
        showHostTooOld();
        return false;
    }
    // Keeps the link alive through the call even if a nested loop runs Term.
    const std::shared_ptr<HWInterface> hardware = hardware_;
    WriteLog(2, "[clsOutputDriver] Enable: Initializing hardware");
    hardware->init();
    resetInterface();
    WriteLog(2, "[clsOutputDriver] Enable: Done.");
    return true;
}

std::string clsOutputDriver::PluginName() const { return Name; }

bool clsOutputDriver::SetChannel(std::int32_t& Channel, std::int32_t& Value)
{
    Value = std::clamp<std::int32_t>(Value, 0, 255);
    requireHardware("SetChannel").SendCommandAddressValue(SetChannelValue, Channel, static_cast<std::uint8_t>(Value));
    return true;
}

bool clsOutputDriver::Configure()
{
    if (!hardware_) {
        showHostTooOld();
        return false;
    }
    showConfigDialog();
    SetInterfaceParams();
    return false;
}

// A value that does not convert fails init, but only after every other
// setting has been read and the plugin is set up, so nothing else is lost and
// Term writes a sound value back in place of the bad one: the first failure
// is returned, not thrown.
std::optional<PlatformError> clsOutputDriver::loadSettings(ModMain& state)
{
    SettingsStore& store = platform().settings();
    std::optional<PlatformError> failure;
    const auto read = [&](const char* key) -> std::optional<std::string> {
        try {
            return store.getSetting(callingAppTitle_, section(), key);
        } catch (const PlatformError& e) {
            if (!failure) {
                failure = e;
            }
            return std::nullopt;
        }
    };
    const auto fail = [&](const char* key, const std::string& value) {
        if (!failure) {
            failure = badSetting(key, value);
        }
    };

    std::uint8_t port = DefaultComPort;
    if (const auto text = read(KeyComPort)) {
        if (const auto value = portFromText(*text)) {
            port = *value;
        } else {
            fail(KeyComPort, *text);
        }
    }
    hardware_->setComPort(port);

    const auto readFlag = [&](const char* key, bool& flag) {
        flag = true;
        if (const auto text = read(key)) {
            if (const auto value = boolFromText(*text)) {
                flag = *value;
            } else {
                fail(key, *text);
            }
        }
    };
    readFlag(KeyDMXOutActive, state.DMXOutActive);
    readFlag(KeyDMXInActive, state.DMXInActive);

    return failure;
}

bool clsOutputDriver::init(const std::string& CallingAppTitle, const std::string& MyFilename,
                           std::shared_ptr<HostHelper> VLMRPluginHelper)
{
    ModMain& state = modMain();
    callingAppTitle_ = CallingAppTitle;
    myFilename_ = MyFilename;
    state.PluginHelper = std::move(VLMRPluginHelper);

    WriteLog(2, "[clsOutputDriver] Init: Loading main form");
    if (!state.MainForm) {
        state.MainForm = std::make_unique<frmMain>();
    }

    WriteLog(2, "[clsOutputDriver] Init: Creating driver objects");
    if (hardware_) {
        // A second init without Term: the link before lets go of comMain
        // now (its port closes, what waited is written first), so that when
        // it goes it cannot take back the handlers the new link gives it.
        detachHardware();
        hardware_->setComControl(nullptr);
    }
    hardware_ = std::make_shared<HWInterface>();
    hardware_->setNotifyHandler(
        [this](std::string_view Source, const NotifyInfo& Info) { Hardware_Notify(Source, Info); });
    hardware_->setReopenHandler([this] { resetInterface(); });
    hardware_->setComControl(&state.MainForm->comMain());
    state.CurrentHardware = hardware_;

    WriteLog(2, "[clsOutputDriver] Init: Loading settings");
    const std::optional<PlatformError> failure = loadSettings(state);

    state.InterfaceVersionText = NoInterfaceText;
    state.LastStartCodeText = NoDmxInText;
    state.HighestChannelText = NoDmxInText;
    state.RefreshRateText = NoDmxInText;

    if (failure) {
        throw *failure;
    }
    WriteLog(2, "[clsOutputDriver] Init: Done.");
    return false;
}

bool clsOutputDriver::Term()
{
    ModMain& state = modMain();
    std::optional<PlatformError> failure;
    const auto write = [&](const char* key, const std::string& value) {
        try {
            if (callingAppTitle_.empty()) {
                throw PlatformError(PlatformError::Kind::Settings,
                                    "Invalid procedure call: settings cannot be saved without an application name "
                                    "(init was not called)");
            }
            platform().settings().saveSetting(callingAppTitle_, section(), key, value);
        } catch (const PlatformError& e) {
            if (!failure) {
                failure = e;
            }
        }
    };

    write(KeyDMXOutActive, boolToText(state.DMXOutActive));
    write(KeyDMXInActive, boolToText(state.DMXInActive));
    if (hardware_) {
        write(KeyComPort, std::to_string(hardware_->ComPort()));
        hardware_->shutdown();
    }

    // The shared link and helper are this object's only while its init is
    // the newest; a newer object's are left alone.
    if (state.CurrentHardware == hardware_) {
        state.CurrentHardware.reset();
        state.PluginHelper.reset();
    }
    if (hardware_) {
        detachHardware();
        hardware_.reset();
    }

    if (failure) {
        throw *failure;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Private routines

void clsOutputDriver::resetInterface()
{
    const std::shared_ptr<HWInterface> hardware = hardware_;
    if (!hardware) {
        return;
    }
    hardware->SendCommand(NoOperation);
    hardware->SendCommand(ResetInterface);
    SetInterfaceParams();
}

void clsOutputDriver::detachHardware()
{
    hardware_->setNotifyHandler(nullptr);
    hardware_->setReopenHandler(nullptr);
}

void clsOutputDriver::SetInterfaceParams()
{
    const std::shared_ptr<HWInterface> hardware = hardware_;
    if (!hardware) {
        return;
    }
    const ModMain& state = modMain();
    hardware->SendCommand(state.DMXOutActive ? EnableTx : DisableTx);
    hardware->SendCommand(state.DMXInActive ? EnableRx : DisableRx);
    WriteLog(2, "[clsOutputDriver] SetInterfaceParams: Done.");
}

// Runs inside the decoder or the link's init. After the level-1 box (a nested
// event loop, in which the host may even release this object) only the shared
// state is touched.
//
// The log texts below are the ones users and their support know from their
// logs, wording and letter case included ("Init" here but "init" elsewhere,
// "setting contained dmx-in channel", "Frames Per Seconds" in the code
// table): they are kept as they are on purpose.
void clsOutputDriver::Hardware_Notify(std::string_view Source, const NotifyInfo& Info)
{
    WriteLog(2, "[clsOutputDriver] Hardware_Notify: Source=" + std::string(Source));
    ModMain& state = modMain();
    if (Source == source::DMXValue) {
        const auto* response = std::get_if<DMXResponse>(&Info);
        // A port closed in the box's loop (Disable, Term, another port, a
        // newer object's init) takes the value with it: the close counted it.
        const std::shared_ptr<HWInterface> hardware = hardware_;
        const std::uint64_t closes = hardware ? hardware->inputCloses() : 0;
        WriteLog(1, "[clsOutputDriver] Hardware_Notify: object DMXValue created, setting contained dmx-in channel");
        if (hardware && hardware->inputCloses() != closes) {
            return;
        }
        const std::shared_ptr<HostHelper> helper = state.PluginHelper;
        if (helper && response != nullptr) {
            helper->invoke("VLMR_DMXIn_SetChannel",
                           {HelperArg(response->getChannel()), HelperArg(response->getValue())});
        }
    } else if (Source == source::DMXResponse) {
        const auto* response = std::get_if<DMXResponse>(&Info);
        if (response == nullptr) {
            return;
        }
        WriteLog(2, "[clsOutputDriver] Hardware_Notify: object DMXResponse created, DMXResponse.getCode=" +
                        std::to_string(response->getCode()));
        switch (response->getCode()) {
        case msg::MonitorNotStarted:
            state.LastStartCodeText = NoDmxInText;
            state.HighestChannelText = NoDmxInText;
            state.RefreshRateText = NoDmxInText;
            break;
        case msg::LastChannelLow:
        case msg::LastChannelHigh: state.HighestChannelText = std::to_string(response->getChannel()); break;
        case msg::FrameRate: state.RefreshRateText = std::to_string(response->getValue()) + " Hz"; break;
        case msg::StartCode: state.LastStartCodeText = std::to_string(response->getValue()); break;
        default: break;
        }
    } else if (Source == source::DMXVersion) {
        const auto* version = std::get_if<DMXVersion>(&Info);
        if (version == nullptr) {
            return;
        }
        WriteLog(2, "[clsOutputDriver] Hardware_Notify: object DMXVersion created");
        state.InterfaceVersionText = "Version " + std::to_string(version->getMajor()) + "." +
                                     std::to_string(version->getMinor()) + " - " + version->getString();
    } else if (Source == source::DMXError) {
        if (const auto* text = std::get_if<std::string>(&Info)) {
            WriteLog(2, "[clsOutputDriver] Hardware_Notify: DMXError=" + *text);
        }
    } else if (Source == source::DMXDebug) {
        if (const auto* text = std::get_if<std::string>(&Info)) {
            WriteLog(2, "[clsOutputDriver] Hardware_Notify: DMXDebug=" + *text);
        }
    }
}

}  // namespace quillon
