// The settings file's text: what makes a file unreadable, that lines the
// plugin did not write survive its writes, names in any letter case, and
// values that read back exactly as they were saved.
#include "settings/IniText.h"
#include "settings/NameHash.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon {
namespace {

// Checks IniText as text in and text out: parse gives either an IniText or a string naming the
// problem, setValue edits it, and text returns the whole file. The helper here unwraps the good
// result; on a problem it records a failure and returns an empty IniText, so the test goes on
// instead of std::get throwing. Callers pass section names, keys and values in plain form, and the
// escaping in the file is IniText's own work. The name hash is separate and is checked against
// fixed numbers.
IniText parsed(std::string_view text)
{
    auto result = IniText::parse(text);
    if (auto* problem = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << "unexpected problem: " << *problem;
        return {};
    }
    return std::get<IniText>(std::move(result));
}

TEST(IniTextTest, UnreadableFilesNameTheProblemAndTheLine)
{
    struct Case {
        const char* name;
        std::string text;
        std::string problem;
    };
    // The NUL case passes its length, 10, because a string built from the bare literal would end
    // at the NUL. A carriage return counts as a control character only when no line feed follows;
    // the CRLF text in the next test parses. The size case is one byte over the bound, and the
    // accepted texts below include one exactly on it.
    const Case cases[] = {
        {"stray byte", "[S]\nK=1\n\xA1\n", "the file is not UTF-8 text (line 3)"},
        {"overlong form", "K=\xC0\x80\n", "the file is not UTF-8 text (line 1)"},
        {"cut sequence at the end", "K=\xE2\x82", "the file is not UTF-8 text (line 1)"},
        {"surrogate", "K=\xED\xA0\x80\n", "the file is not UTF-8 text (line 1)"},
        {"NUL byte", std::string("[S]\nK=a\0b\n", 10),
         "the file is damaged (not a valid INI file: line 2 holds a control character)"},
        {"lone carriage return", "a\rb\n",
         "the file is damaged (not a valid INI file: line 1 holds a control character)"},
        {"open section", "x=1\n[abc\n",
         "the file is damaged (not a valid INI file: line 2 has a section name without its closing bracket)"},
        {"text after a section", "[abc] d\n",
         "the file is damaged (not a valid INI file: line 1 has text after its section name)"},
        {"too large", std::string(IniText::MaxFileBytes + 1, 'x'),
         "the file is too large for a settings file (262145 bytes; at most 262144)"},
    };
    for (const Case& c : cases) {
        const auto result = IniText::parse(c.text);
        // This must stop the test on the wrong alternative, since std::get on the next line would
        // throw.
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.name;
        EXPECT_EQ(std::get<std::string>(result), c.problem) << c.name;
    }
    // What is not a problem: UTF-8 text, tabs, comments, lines without '=',
    // a last line without its line end, a file of exactly the bound.
    for (const std::string& ok :
         std::vector<std::string>{"; V\xC3\xA9lomar \xE2\x82\xAC\n", "\tK\t=\tv\t\n", "just words\n# hash\n",
                                  "[S]\nK=1", std::string(IniText::MaxFileBytes, ';'), std::string()}) {
        // One of these texts is as long as the bound allows, so a failure prints just its first 40
        // bytes.
        EXPECT_TRUE(std::holds_alternative<IniText>(IniText::parse(ok))) << ok.substr(0, 40);
    }
}

TEST(IniTextTest, LinesThePluginDidNotWriteSurviveItsWrites)
{
    // The text mixes what a rewrite could easily lose: CRLF line ends, odd spacing and letter
    // case, a comment after a section name, and a last line without its line end.
    const std::string before = "; kept comment\r\n"
                               "free text without an equals sign\r\n"
                               "[Plugins%5COther.so]\r\n"
                               "ComPort=7\r\n"
                               "\r\n"
                               "[plugins%5cquillon.SO]   ; the user's spelling\r\n"
                               "  comport = 3\r\n"
                               "Extra=kept\r\n"
                               "\r\n"
                               "[Later]\r\n"
                               "x=y";
    IniText ini = parsed(before);
    EXPECT_EQ(ini.value("Plugins\\Quillon.so", "ComPort"), "3") << "section and key in any letter case";
    EXPECT_EQ(ini.value("PLUGINS\\OTHER.SO", "comport"), "7");
    // A missing key gives nullopt, which callers can tell from a key saved with an empty value.
    EXPECT_EQ(ini.value("Plugins\\Quillon.so", "DMXInActive"), std::nullopt);
    EXPECT_EQ(ini.text(), before) << "parsing alone changes nothing";

    // Replacing a value keeps everything up to the equals sign as the user wrote it, so "  comport
    // = 3" becomes "  comport =4".
    ini.setValue("Plugins\\Quillon.so", "ComPort", "4");
    // A new key goes after the section's last entry and before the blank line that separates it
    // from the next section.
    ini.setValue("Plugins\\Quillon.so", "DMXInActive", "False");
    // A new section goes to the end. The unfinished line "x=y" first gets its line end, then a
    // blank line follows, all in the file's own CRLF style.
    ini.setValue("Plugins\\New.so", "ComPort", "1");
    EXPECT_EQ(ini.text(), "; kept comment\r\n"
                          "free text without an equals sign\r\n"
                          "[Plugins%5COther.so]\r\n"
                          "ComPort=7\r\n"
                          "\r\n"
                          "[plugins%5cquillon.SO]   ; the user's spelling\r\n"
                          "  comport =4\r\n"
                          "Extra=kept\r\n"
                          "DMXInActive=False\r\n"
                          "\r\n"
                          "[Later]\r\n"
                          "x=y\r\n"
                          "\r\n"
                          "[Plugins%5CNew.so]\r\n"
                          "ComPort=1\r\n");
    EXPECT_EQ(ini.value("plugins\\quillon.so", "comPORT"), "4");
    EXPECT_EQ(ini.value("Plugins\\New.so", "ComPort"), "1");
}

TEST(IniTextTest, EmptyFileGetsOneSectionAndValuesReadBackExactly)
{
    const std::string values[] = {
        "",           "True",       "a, b; c = d",     " leading",
        "trailing\t", "\"quoted\"", "back\\slash",     "two\nlines",
        "cr\r",       "\x01\x7F",   "V\xC3\xA9lomar",  "\xFF\xFE not UTF-8",
        "=",          "[x]",        "; not a comment", "\"",
        "a\"b",
    };
    IniText ini;
    // Text that starts empty uses plain line feeds, and its first section has no blank line before
    // it.
    ini.setValue("Plugins\\Quillon.so", "ComPort", "1");
    EXPECT_EQ(ini.text(), "[Plugins%5CQuillon.so]\nComPort=1\n");
    int n = 0;
    for (const std::string& value : values) {
        // The key holds the characters that mark up an INI file, so names must survive the trip as
        // well as values. The number keeps the keys apart, so the file grows with each round.
        const std::string key = "Key " + std::to_string(n++) + "=[;]";
        ini.setValue("Plugins\\Quillon.so", key, value);
        // Reading back from newly parsed text, not from ini itself, proves that the file holds the
        // value. It also shows that the values saved earlier have not made the file unreadable.
        const IniText again = parsed(ini.text());
        EXPECT_EQ(again.value("Plugins\\Quillon.so", key), value) << ini.text();
    }
    // Empty names are names too.
    ini.setValue("", "", "unnamed");
    EXPECT_EQ(parsed(ini.text()).value("", ""), "unnamed");

    // The plain form wherever it reads back; the quoted one only where not.
    EXPECT_EQ(IniText::encodeValue("a, b; c = d"), "a, b; c = d");
    // Unquoted, the leading space would be lost, because reading trims the space around a value.
    EXPECT_EQ(IniText::encodeValue(" x"), "\" x\"");
    // The byte 0xFF has to be written as an escape, since parse refuses a file that is not UTF-8.
    EXPECT_EQ(IniText::encodeValue("a\nb\x01\xFF"), "\"a\\nb\\x01\\xFF\"");
    // Names use percent escapes, not the quotes and backslashes of values: the backslash, byte
    // 0x5C, becomes %5C.
    EXPECT_EQ(IniText::encodeName("Plugins\\Quillon.so"), "Plugins%5CQuillon.so");
}

TEST(IniTextTest, NameHashIsStable)
{
    // The same on every platform and every run: it names files on disk.
    EXPECT_EQ(stableNameHash(""), 14695981039346656037ULL);
    EXPECT_EQ(stableNameHash("a"), 0xAF63DC4C8601EC8CULL);
    EXPECT_NE(stableNameHash("Velomar 1"), stableNameHash("Velomar 2"));
}

}  // namespace
}  // namespace quillon
