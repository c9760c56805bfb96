// The interface's answer to a version query.
#pragma once

#include <cstdint>
#include <string>

namespace quillon {

// Holds a version as two numbers and a text, set together in one call; Decoder splits one byte for
// the numbers, so 0x25 gives major 2 and minor 5.
class DMXVersion {
public:
    void initWithMajor(std::int32_t major, std::int32_t minor, const std::string& text)
    {
        major_ = major;
        minor_ = minor;
        text_ = text;
    }

    std::int32_t getMajor() const { return major_; }
    std::int32_t getMinor() const { return minor_; }
    const std::string& getString() const { return text_; }

    // Equal numbers with different texts compare unequal.
    friend bool operator==(const DMXVersion&, const DMXVersion&) = default;

private:
    std::int32_t major_ = 0;
    std::int32_t minor_ = 0;
    std::string text_;
};

}  // namespace quillon
