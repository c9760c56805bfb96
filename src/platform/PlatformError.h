// A failure raised by the platform that the plugin does not guard against
// (an unconvertible setting, a call before init). It travels up to the
// component boundary and reaches the host as the failing call's error text.
#pragma once

#include <stdexcept>
#include <string>

namespace quillon {

class PlatformError : public std::runtime_error {
public:
    enum class Kind { ObjectNotSet, TypeMismatch, Device, Settings, Other };

    PlatformError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace quillon
