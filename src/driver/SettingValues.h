// The three settings' values (the port number, the two direction switches)
// read from and written as the text the settings store keeps; the store
// itself is the platform's (SettingsStore), and on Linux its file is
// settings/IniText.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillon {

// "ComPort": decimal text of 0..255, surrounding blanks allowed.
std::optional<std::uint8_t> portFromText(const std::string& text);
// Booleans: what Term writes (True/False, any letter case) or numeric text
// (0 is false, any other number true).
std::optional<bool> boolFromText(const std::string& text);
std::string boolToText(bool value);

}  // namespace quillon
