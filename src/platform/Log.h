// The diagnostic log. Level 1 is first shown in an information box and then
// logged; levels 2 (trace) and 3 (per-byte trace) are only logged. Every line
// opens, appends to and closes Quillon.log in the plugin's folder, so the file
// is complete whenever the host dies. A line that cannot be written is dropped:
// logging never fails the caller.
#pragma once

#include <string>

namespace quillon {

inline constexpr const char* LogTitle = "Brenmark";
inline constexpr const char* LogFileName = "Quillon.log";

void WriteLog(int Level, const std::string& Message);

}  // namespace quillon
