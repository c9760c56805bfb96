// SettingValues: reading the settings' text leniently, writing it as the
// plugin always has.
#include "driver/SettingValues.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quillon {
namespace {

// Converts stored setting text to a port number or a switch, and a switch back to text. Both
// readers trim first and return nullopt for text they cannot convert, without throwing, so the
// caller picks the default and reports the error.
std::string trimmed(const std::string& text)
{
    const auto notSpace = [](unsigned char c) { return std::isspace(c) == 0; };
    const auto first = std::find_if(text.begin(), text.end(), notSpace);
    // base() gives the position just past the last non-blank. For blank-only text first is end()
    // and last is begin(), so the comparison below yields an empty string.
    const auto last = std::find_if(text.rbegin(), text.rend(), notSpace).base();
    return first < last ? std::string(first, last) : std::string();
}

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A plain decimal number: optional sign, digits, optional fraction.
std::optional<double> numberFromText(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    bool digits = false;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            digits = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    // Refuses a lone sign or point, while "5." and ".5" pass.
    if (!digits) {
        return std::nullopt;
    }
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

std::optional<std::uint8_t> portFromText(const std::string& text)
{
    const std::string t = trimmed(text);
    // At most nine digits keeps stoi within int, so a longer number is refused here instead of
    // throwing. Leading zeros count: "007" gives 7, "0000000007" is refused.
    if (t.empty() || t.size() > 9 ||
        !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    const int port = std::stoi(t);
    if (port > 255) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(port);
}

std::optional<bool> boolFromText(const std::string& text)
{
    const std::string t = lowered(trimmed(text));
    if (t == "true") {
        return true;
    }
    if (t == "false") {
        return false;
    }
    if (const auto number = numberFromText(t)) {
        return *number != 0.0;
    }
    return std::nullopt;
}

std::string boolToText(bool value) { return value ? "True" : "False"; }

}  // namespace quillon
