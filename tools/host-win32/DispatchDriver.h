// The plugin as a script host sees it: an IDispatch created by ProgID, its
// methods found by name and called with variants. The arguments go by
// reference, as a host passes its variables, so SetChannel's clamped value
// comes back.
#pragma once

#include <oaidl.h>

#include <array>
#include <optional>
#include <string>

namespace quillon::host {

class DispatchDriver {
public:
    // The outcome of one call: the result variant, or the failure text.
    struct Outcome {
        bool failed = false;
        std::string error;
        VARIANT result;  // owned; cleared by the destructor
        Outcome();
        ~Outcome();
        Outcome(const Outcome&) = delete;
        Outcome& operator=(const Outcome&) = delete;
        Outcome(Outcome&& other) noexcept;
    };

    ~DispatchDriver();
    DispatchDriver(const DispatchDriver&) = delete;
    DispatchDriver& operator=(const DispatchDriver&) = delete;

    // Creates the class registered under `progId` (in-process, through the
    // component runtime) and looks up the seven methods. nullopt with `why`.
    static std::optional<DispatchDriver> create(const std::string& progId, std::string& why);
    DispatchDriver(DispatchDriver&& other) noexcept;

    Outcome Disable();
    Outcome Enable();
    Outcome PluginName();
    Outcome SetChannel(long& channel, long& value);
    Outcome Configure();
    Outcome init(const std::string& title, const std::string& file, IDispatch* helper);
    Outcome Term();

    // The file name the class is registered with (for init's default).
    const std::string& fileName() const { return fileName_; }

    // Drops the plugin: the last reference goes, and so does its state.
    void release();
    bool alive() const { return dispatch_ != nullptr; }

private:
    enum Method { MDisable, MEnable, MPluginName, MSetChannel, MConfigure, Minit, MTerm, MethodCount };
    DispatchDriver() = default;
    Outcome call(Method method, VARIANTARG* args, unsigned count);

    IDispatch* dispatch_ = nullptr;
    std::array<DISPID, MethodCount> ids_{};
    std::string fileName_;
};

// The text of an HRESULT: the system's message and the number.
std::string describeResult(HRESULT result);

}  // namespace quillon::host
