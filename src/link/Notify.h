// The link's one event: Notify(Source, Info), delivered synchronously to one
// listener.
//   "DMXValue"    DMXResponse  a DMX-In value change (code 0xFE)
//   "DMXResponse" DMXResponse  any other complete message but a version
//   "DMXVersion"  DMXVersion   a version answer
//   "DMXError"    text         open failure, lost port, framing/overflow,
//                              unknown code, input dropped
//   "DMXDebug"    text         the port was opened
#pragma once

#include "link/DMXResponse.h"
#include "link/DMXVersion.h"

#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace quillon {

using NotifyInfo = std::variant<DMXResponse, DMXVersion, std::string>;
using NotifyHandler = std::function<void(std::string_view Source, const NotifyInfo& Info)>;

namespace source {
inline constexpr std::string_view DMXValue = "DMXValue";
inline constexpr std::string_view DMXResponse = "DMXResponse";
inline constexpr std::string_view DMXVersion = "DMXVersion";
inline constexpr std::string_view DMXError = "DMXError";
inline constexpr std::string_view DMXDebug = "DMXDebug";
}  // namespace source

}  // namespace quillon
