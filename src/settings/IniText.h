// The text of a per-user settings file, as the Qt backend keeps it on disk:
//
//   ; a comment, kept as it is
//   [Plugins%5CQuillon.so]
//   ComPort=1
//   DMXOutActive=True
//
// Section and key names are written with every byte outside A-Z a-z 0-9,
// space, _ - . as %XX, and match whatever their letter case (as the registry
// does on Windows). A value is the rest of its line with surrounding blanks
// trimmed, or a double-quoted text with \\ \" \n \r \t \xHH escapes; the
// plugin writes the quoted form only where the plain form would not read back.
//
// A UTF-8 byte-order mark before the first line is read past and written
// back. Every line that is not one of the plugin's own values (comments, other
// programs' keys, lines that are not key=value) is kept byte for byte when a
// value is set. What makes a file unreadable: a byte sequence that is not
// UTF-8, a control character, a section line without its closing bracket, or
// more than MaxFileBytes. Such a file is reported, never rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillon {

class IniText {
public:
    // A settings file holds a few hundred bytes per program that keeps its
    // values in it; 256 KiB leaves room for a thousand sections and the
    // user's comments, and still loads in well under a millisecond. Anything
    // larger is not a settings file, and is not read.
    static constexpr std::size_t MaxFileBytes = 256 * 1024;

    // The parsed file, or the problem that makes it unreadable ("line 3 is
    // not UTF-8 text").
    static std::variant<IniText, std::string> parse(std::string_view text);

    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    // Replaces the first line that holds the key, or adds one at the end of
    // the section (the section is added at the end of the file when missing).
    void setValue(std::string_view section, std::string_view key, std::string_view value);
    std::string text() const;

    static std::string encodeName(std::string_view name);
    static std::string encodeValue(std::string_view value);

private:
    struct Line {
        std::string raw;          // as in the file, without its line end
        std::string end;          // "\n", "\r\n" or "" for a last line without one
        std::string section;      // decoded, for a section line
        std::string key;          // decoded, for a key line
        std::string value;        // decoded, for a key line
        std::size_t keyPart = 0;  // where the '=' of a key line is
        enum class Kind { Other, Section, Key } kind = Kind::Other;
    };
    std::vector<Line> lines_;
    std::string newline_ = "\n";
    std::string byteOrderMark_;  // as the file began, or empty
};

}  // namespace quillon
