// clsOutputDriver driven by any sequence of what the host, the interface and
// the machine can do to it: init with any settings texts, Enable, Disable,
// SetChannel with any integers, Configure, PluginName, Term, a host that
// drops the object without Term, bytes from the interface, a port that fails
// to open or disappears, a settings store that cannot be read or written, and
// host calls made from inside a message box's event loop.
//
// Nothing may crash, and every failure must leave as PlatformError (the only
// error the component boundary turns into the host's error). Along the way:
// a value sent on an open port is the clamped value in the link's cache,
// every write is one command of one to three bytes, DMX-In values reach the
// host with a channel 1..512, and Term leaves no link behind.
#include "driver/clsOutputDriver.h"
#include "driver/ConfigDialog.h"
#include "driver/modMain.h"
#include "platform/HostHelper.h"
#include "platform/PlatformError.h"
#include "support/TestPlatform.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace quillon::fuzz {
namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "driver invariant broken: %s\n", what);
        std::abort();
    }
}

class CheckingHelper : public HostHelper {
public:
    void invoke(std::string_view name, const std::vector<HelperArg>& args) override
    {
        check(name == "VLMR_DMXIn_SetChannel", "unexpected helper method");
        check(args.size() == 2, "VLMR_DMXIn_SetChannel without two arguments");
        const auto* channel = std::get_if<std::int32_t>(&args[0]);
        check(channel != nullptr && isValidChannel(*channel), "DMX-In channel outside 1..512");
    }
};

enum Op : int {
    Init,
    Enable,
    Disable,
    SetChannel,
    SetAllChannels,
    Configure,
    PluginName,
    Term,
    Receive,
    PortFailures,
    Unplug,
    SettingsFailures,
    NestedInBox,
    DropObject,
    LastOp = DropObject,
};

class Session {
public:
    explicit Session(FuzzedDataProvider& input) : input_(input) {}

    void run()
    {
        for (int step = 0; step < 64 && input_.remaining_bytes() > 0; ++step) {
            perform(static_cast<Op>(input_.ConsumeIntegralInRange<int>(0, LastOp)));
            checkWrites();
        }
        // The host's last word, as it always has one.
        hostCall([&] { driver_->Term(); });
        check(!modMain().CurrentHardware, "Term left the link behind");
    }

private:
    // A host call: PlatformError is the one way out.
    template <typename Call>
    void hostCall(Call&& call)
    {
        try {
            call();
        } catch (const PlatformError&) {
        }
    }

    void perform(Op op)
    {
        switch (op) {
        case Init: init(); break;
        case Enable: hostCall([&] { driver_->Enable(); }); break;
        case Disable: hostCall([&] { driver_->Disable(); }); break;
        case SetChannel:
            setChannel(input_.ConsumeIntegral<std::int32_t>(), input_.ConsumeIntegral<std::int32_t>());
            break;
        case SetAllChannels: {
            const std::int32_t value = input_.ConsumeIntegralInRange<std::int32_t>(-2, 257);
            for (std::int32_t channel = 1; channel <= LastChannel; ++channel) {
                setChannel(channel, value);
            }
            break;
        }
        case Configure: hostCall([&] { driver_->Configure(); }); break;
        case PluginName: check(driver_->PluginName() == clsOutputDriver::Name, "plugin name changed"); break;
        case Term:
            hostCall([&] { driver_->Term(); });
            check(!modMain().CurrentHardware, "Term left the link behind");
            break;
        case Receive:
            if (backend_.serial != nullptr) {
                const auto bytes = input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange<std::size_t>(1, 48));
                if (!bytes.empty()) {
                    backend_.serial->deliver(bytes);
                }
            }
            break;
        case PortFailures:
            if (backend_.serial != nullptr) {
                backend_.serial->failOpen = input_.ConsumeBool();
                backend_.serial->throwOnOpen = input_.ConsumeBool();
                backend_.serial->throwOnPort = input_.ConsumeBool();
            }
            break;
        case Unplug:
            // The device goes away: the control closes itself.
            if (backend_.serial != nullptr && backend_.serial->portOpen()) {
                backend_.serial->setPortOpen(false);
            }
            break;
        case SettingsFailures:
            backend_.settingsStore.failReads = input_.ConsumeBool();
            backend_.settingsStore.failWrites = input_.ConsumeBool();
            break;
        case NestedInBox: {
            // The next message box runs one more step inside its event loop.
            const Op nested = static_cast<Op>(input_.ConsumeIntegralInRange<int>(0, LastOp));
            backend_.whileBoxOpen = [this, nested] {
                backend_.whileBoxOpen = nullptr;
                if (nested != DropObject && nested != NestedInBox && nested != Init) {
                    perform(nested);
                }
            };
            break;
        }
        case DropObject:
            // A host that releases the object without Term, then makes a new one.
            driver_ = std::make_unique<clsOutputDriver>();
            break;
        }
    }

    void init()
    {
        static const char* const keys[] = {"ComPort", "DMXOutActive", "DMXInActive"};
        const std::string title = input_.ConsumeBool() ? "Velomar" : input_.ConsumeRandomLengthString(16);
        const std::string file = input_.ConsumeBool() ? "Quillon.so" : input_.ConsumeRandomLengthString(16);
        for (const char* key : keys) {
            const MemorySettingsKey where{title, "Plugins\\" + file, key};
            if (input_.ConsumeBool()) {
                backend_.settingsStore.values[where] = input_.ConsumeRandomLengthString(12);
            } else {
                backend_.settingsStore.values.erase(where);
            }
        }
        hostCall([&] { driver_->init(title, file, helper_); });
    }

    void setChannel(std::int32_t channel, std::int32_t value)
    {
        const std::shared_ptr<HWInterface> link = driver_->Hardware();
        const bool open = link && link->portOpen();
        std::int32_t ch = channel;
        std::int32_t v = value;
        bool sent = false;
        hostCall([&] { sent = driver_->SetChannel(ch, v); });
        check(ch == channel, "SetChannel changed the channel");
        if (sent) {
            check(v == std::clamp<std::int32_t>(value, 0, 255), "SetChannel did not clamp the value");
            if (open && isValidChannel(channel)) {
                check(link->lastValue(channel) == v, "the cache does not hold the value sent");
            }
        }
    }

    void checkWrites()
    {
        if (backend_.serial == nullptr) {
            return;
        }
        for (const auto& write : backend_.serial->writes) {
            check(!write.empty() && write.size() <= 3, "a write that is not one command");
        }
        backend_.serial->clearWrites();
    }

    using MemorySettingsKey = test::MemorySettings::Key;

    FuzzedDataProvider& input_;
    test::TestPlatform backend_;
    std::shared_ptr<CheckingHelper> helper_ = std::make_shared<CheckingHelper>();
    std::unique_ptr<clsOutputDriver> driver_ = std::make_unique<clsOutputDriver>();
};

}  // namespace
}  // namespace quillon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    quillon::fuzz::Session(input).run();
    return 0;
}
