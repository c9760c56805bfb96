// IniText: parsing a settings file, and setting a value in it without
// touching the lines around it.
#include "settings/IniText.h"

#include <algorithm>

namespace quillon {
namespace {

// Reads a settings file into a list of lines and writes it back with single values changed. parse
// checks each line and stores both its raw text and its decoded section, key and value. Lookups
// compare the decoded parts, while text joins the raw parts, so a parsed file that was not changed
// comes out byte for byte. setValue must therefore update both sides of a line. The encode
// functions produce what the decode functions read back, and newline_ carries the file's line end
// style over to added lines.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Folds ASCII letters only, whatever the locale. Bytes of other characters stay as they are, so É
// and é count as different names.
char folded(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b)
{
    // The size test must come first: std::equal with three iterators reads as many characters from
    // b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return folded(x) == folded(y); });
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    // Outside the range of a digit, so callers test for >= 0 before they use the value.
    return -1;
}

void appendHex(std::string& out, char prefix, unsigned char c)
{
    static const char digits[] = "0123456789ABCDEF";
    out += prefix;
    // High half first: 0x5C with the prefix % gives %5C. The parameter is unsigned because a
    // negative char would index before the table.
    out += digits[c >> 4];
    out += digits[c & 0x0F];
}

// The length of the UTF-8 sequence that starts at text[i], or 0 when the
// bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t utf8Length(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        return 1;
    }
    std::size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Starts at C2 because C0 and C1 could only begin overlong forms of ASCII. Bytes 80 to BF
    // continue a sequence and cannot start one.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // Only the second byte has a narrower range for some lead bytes. E0 80 80 fails since 80
        // is below A0, and ED A0 80, a surrogate, fails since A0 is above 9F.
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // Guards the reads below: a sequence cut off by the end of the text is refused before its
    // missing bytes are touched.
    if (i + n > text.size()) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return n;
}

// Tab is allowed. Testing the first byte of a UTF-8 sequence is enough, since the bytes of longer
// sequences are all 0x80 or above.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

std::string decodeName(std::string_view name)
{
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Plugins%5CQuillon.so becomes Plugins\Quillon.so, as 5 * 16 + 12 is 92, the backslash. A
        // percent sign without two hex digits after it stays as it is, so 100% is read as 100%.
        if (name[i] == '%' && i + 2 < name.size() && hexDigit(name[i + 1]) >= 0 && hexDigit(name[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(name[i + 1]) * 16 + hexDigit(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

// The text of a value as written after '=': a quoted text is unescaped; any
// other text, a malformed quoted one included, is taken as it stands.
std::string decodeValue(std::string_view text)
{
    text = trimmed(text);
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return std::string(text);
    }
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        const char c = text[i];
        // A bare quote before the last one means this is not one quoted text, as in "a" b "c", so
        // the whole is kept with its quotes.
        if (c == '"') {
            return std::string(text);
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash just before the last quote escapes it and leaves the text without an end. In
        // "ab\" the size is 5 and the backslash is at 3, so 3 + 2 >= 5 applies.
        if (i + 2 >= text.size()) {
            return std::string(text);
        }
        const char e = text[++i];
        switch (e) {
        case '\\':
        case '"': out += e; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x':
            // i is at the x here. Both digits must lie before the closing quote: in "\x1F" the
            // size is 6 and i is 2, so 5 < 6 holds and the digits are at 3 and 4.
            if (i + 3 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
                out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
                i += 2;
                break;
            }
            return std::string(text);
        default: return std::string(text);
        }
    }
    return out;
}

}  // namespace

std::variant<IniText, std::string> IniText::parse(std::string_view text)
{
    if (text.size() > MaxFileBytes) {
        return "the file is too large for a settings file (" + std::to_string(text.size()) + " bytes; at most " +
               std::to_string(MaxFileBytes) + ")";
    }
    IniText ini;
    // Editors on Windows save UTF-8 with a byte-order mark: it belongs to
    // the file, not to its first line, and goes back where it was.
    constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(ByteOrderMark)) {
        ini.byteOrderMark_ = ByteOrderMark;
        text.remove_prefix(ByteOrderMark.size());
    }
    std::string section;
    bool newlineKnown = false;
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        ++number;
        const std::size_t stop = text.find('\n', start);
        Line line;
        std::string_view raw =
            text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
        start = stop == std::string_view::npos ? text.size() : stop + 1;
        if (stop != std::string_view::npos) {
            line.end = "\n";
            // A carriage return counts as part of the line end only before a newline. Elsewhere it
            // stays in raw and is refused below as a control character.
            if (!raw.empty() && raw.back() == '\r') {
                raw.remove_suffix(1);
                line.end = "\r\n";
            }
            // The first line that has an end decides the style for added lines. In a file with
            // mixed ends, the other lines keep their own.
            if (!newlineKnown) {
                ini.newline_ = line.end;
                newlineKnown = true;
            }
        }
        const std::string where = "line " + std::to_string(number);
        // Runs over comments and unknown lines too, before any of them is interpreted. Each step
        // moves by a whole sequence, so a continuation byte is not taken for a start.
        for (std::size_t i = 0; i < raw.size();) {
            const std::size_t n = utf8Length(raw, i);
            if (n == 0) {
                return "the file is not UTF-8 text (" + where + ")";
            }
            if (isControl(static_cast<unsigned char>(raw[i]))) {
                return "the file is damaged (not a valid INI file: " + where + " holds a control character)";
            }
            i += n;
        }
        line.raw = std::string(raw);
        const std::string_view body = trimmed(raw);
        if (body.empty() || body.front() == ';' || body.front() == '#') {
            // a blank line or a comment
        } else if (body.front() == '[') {
            // The first bracket closes the name. A name that contains one is still readable,
            // because encodeName writes it as %5D.
            const std::size_t close = body.find(']');
            if (close == std::string_view::npos) {
                return "the file is damaged (not a valid INI file: " + where +
                       " has a section name without its closing bracket)";
            }
            const std::string_view rest = trimmed(body.substr(close + 1));
            if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
                return "the file is damaged (not a valid INI file: " + where + " has text after its section name)";
            }
            // close counts from the opening bracket, so the name has close - 1 characters: in [ab]
            // close is 3 and the name has 2.
            section = decodeName(trimmed(body.substr(1, close - 1)));
            line.kind = Line::Kind::Section;
            line.section = section;
        } else if (const std::size_t equals = raw.find('='); equals != std::string_view::npos) {
            line.kind = Line::Kind::Key;
            line.section = section;
            // The split is at the first equals sign, so later ones belong to the value. In a key
            // written by encodeName the sign appears as %3D.
            line.key = decodeName(trimmed(raw.substr(0, equals)));
            line.value = decodeValue(raw.substr(equals + 1));
            // An offset into raw, not into the trimmed body, because setValue cuts raw at this
            // place and so keeps the indentation and spelling of the key.
            line.keyPart = equals;
        }
        ini.lines_.push_back(std::move(line));
    }
    return ini;
}

std::optional<std::string> IniText::value(std::string_view section, std::string_view key) const
{
    for (const Line& line : lines_) {
        // The first match wins, in file order and across repeated sections. setValue changes the
        // same line, so a value just set is the one read back.
        if (line.kind == Line::Kind::Key && sameName(line.section, section) && sameName(line.key, key)) {
            return line.value;
        }
    }
    return std::nullopt;
}

void IniText::setValue(std::string_view section, std::string_view key, std::string_view value)
{
    const std::string encoded = encodeValue(value);
    // A new key goes after the last key line of the first section of that
    // name (keys before any section header belong to the unnamed one).
    std::optional<std::size_t> sectionEnd;
    bool inFirst = section.empty();
    bool passed = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        Line& line = lines_[i];
        if (line.kind == Line::Kind::Key && sameName(line.section, section) && sameName(line.key, key)) {
            // Keeps everything before the equals sign and replaces everything after it, including
            // blanks there. The line end is stored apart and stays.
            line.raw = line.raw.substr(0, line.keyPart) + "=" + encoded;
            line.value = std::string(value);
            return;
        }
        if (line.kind == Line::Kind::Section) {
            // Any next header ends the first section, even one with the same name, so new keys are
            // not added to a repeated section. The loop goes on, because the key itself may still
            // turn up there.
            if (inFirst) {
                inFirst = false;
                passed = true;
            } else if (!passed && sameName(line.section, section)) {
                inFirst = true;
                sectionEnd = i;
            }
        } else if (line.kind == Line::Kind::Key && inFirst) {
            // Moves only on key lines, so blank lines and comments that close a section stay below
            // the new key. With [A], x=1, a blank line and [B], this ends at index 1 and the new
            // line goes in at index 2.
            sectionEnd = i;
        }
    }
    Line added;
    added.kind = Line::Kind::Key;
    added.section = std::string(section);
    added.key = std::string(key);
    added.value = std::string(value);
    added.keyPart = encodeName(key).size();
    added.raw = encodeName(key) + "=" + encoded;
    added.end = newline_;
    // A last line without an end would run together with whatever is put after it, so it gets one
    // first.
    if (!lines_.empty() && lines_.back().end.empty()) {
        lines_.back().end = newline_;
    }
    if (sectionEnd) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*sectionEnd) + 1, std::move(added));
        return;
    }
    // Sets a new section off with one blank line, except in an empty file or where a blank line is
    // there already.
    if (!lines_.empty() && !trimmed(lines_.back().raw).empty()) {
        Line blank;
        blank.end = newline_;
        lines_.push_back(std::move(blank));
    }
    Line header;
    header.kind = Line::Kind::Section;
    header.section = std::string(section);
    header.raw = std::string(1, '[') + encodeName(section) + ']';
    header.end = newline_;
    // The header must go in before the key, since parse gives a key the section named above it.
    lines_.push_back(std::move(header));
    lines_.push_back(std::move(added));
}

std::string IniText::text() const
{
    std::string out = byteOrderMark_;
    for (const Line& line : lines_) {
        out += line.raw;
        out += line.end;
    }
    return out;
}

std::string IniText::encodeName(std::string_view name)
{
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        // Blanks, brackets, equals signs, percent signs and comment signs all fall outside this
        // set, so an encoded name cannot be mistaken for INI syntax. A space is written as %20.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.';
        if (plain) {
            out += ch;
        } else {
            appendHex(out, '%', c);
        }
    }
    return out;
}

std::string IniText::encodeValue(std::string_view value)
{
    // Blanks at the ends would be trimmed on reading, and a leading quote could be read as the
    // start of a quoted text. Backslashes do no harm in the plain form: C:\dir is written and read
    // unchanged.
    bool plain = value.empty() || (!isBlank(value.front()) && !isBlank(value.back()) && value.front() != '"');
    for (std::size_t i = 0; plain && i < value.size();) {
        const std::size_t n = utf8Length(value, i);
        plain = n != 0 && !isControl(static_cast<unsigned char>(value[i]));
        i += n == 0 ? 1 : n;
    }
    if (plain) {
        return std::string(value);
    }
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size();) {
        const char c = value[i];
        const std::size_t n = utf8Length(value, i);
        // Comes before the UTF-8 cases: both characters have special meaning only inside the
        // quoted form, and unescaped they would not read back.
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (n == 0 || isControl(static_cast<unsigned char>(c))) {
            // Escapes one byte at a time, so bytes that are not UTF-8 survive in a file that parse
            // accepts: the single byte FF is written as \xFF and decodes to the same byte.
            out += '\\';
            appendHex(out, 'x', static_cast<unsigned char>(c));
            i += 1;
            continue;
        } else {
            // Copies the whole sequence at once. Going byte by byte would find continuation bytes
            // on their own and escape them.
            out.append(value.substr(i, n));
            i += n;
            continue;
        }
        i += 1;
    }
    out += '"';
    return out;
}

}  // namespace quillon
