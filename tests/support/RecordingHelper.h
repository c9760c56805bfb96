// A host helper that keeps the calls the plugin makes on it, in order: each
// call's arguments as text ("5 200") and its method's name, for tests to
// compare.
#pragma once

#include "platform/HostHelper.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillon::test {

class RecordingHelper : public HostHelper {
public:
    void invoke(std::string_view name, const std::vector<HelperArg>& args) override
    {
        std::string call;
        for (const auto& a : args) {
            call +=
                (call.empty() ? "" : " ") + std::visit([](auto v) { return std::to_string(static_cast<int>(v)); }, a);
        }
        names.emplace_back(name);
        calls.push_back(call);
        if (onCall) {
            onCall();
        }
    }

    // "VLMR_DMXIn_SetChannel 5 200": each call with its method's name.
    std::vector<std::string> namedCalls() const
    {
        std::vector<std::string> named;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            named.push_back(calls[i].empty() ? names[i] : names[i] + ' ' + calls[i]);
        }
        return named;
    }

    void clear()
    {
        names.clear();
        calls.clear();
    }

    std::vector<std::string> names;
    std::vector<std::string> calls;
    // Runs inside each call, after it has been kept.
    std::function<void()> onCall;
};

}  // namespace quillon::test
