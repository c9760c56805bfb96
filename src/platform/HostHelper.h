// The host's helper object. The plugin calls its methods by name at run time
// and relies on nothing they return.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace quillon {

using HelperArg = std::variant<std::int32_t, std::uint8_t>;

class HostHelper {
public:
    virtual ~HostHelper() = default;
    // Calls the method `name` with `args`. A helper that has no such method
    // ignores the call.
    virtual void invoke(std::string_view name, const std::vector<HelperArg>& args) = 0;
};

}  // namespace quillon
