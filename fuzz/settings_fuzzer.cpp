// The settings as text: any bytes as a settings file, and any texts as the
// values the driver converts. Besides not crashing it must hold:
//   - a file that parses gives back exactly its own bytes;
//   - a file over the size bound never parses; one that parses reads back
//     the same after a value is set, with the new value in place and every
//     other key's value unchanged;
//   - any value written reads back exactly, whatever its bytes;
//   - what the driver writes for a flag or a port reads back as the same.
#include "driver/SettingValues.h"
#include "settings/IniText.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillon::fuzz {
namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "settings invariant broken: %s\n", what);
        std::abort();
    }
}

const IniText* parsed(const std::variant<IniText, std::string>& result) { return std::get_if<IniText>(&result); }

bool sameName(const std::string& a, const std::string& b)
{
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

void conversions(const std::string& text)
{
    if (const auto port = portFromText(text)) {
        check(portFromText(std::to_string(*port)) == port, "a port does not read back");
    }
    if (const auto flag = boolFromText(text)) {
        check(boolFromText(boolToText(*flag)) == flag, "a flag does not read back");
    }
}

}  // namespace
}  // namespace quillon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quillon;
    using namespace quillon::fuzz;

    FuzzedDataProvider input(data, size);
    const std::string section = input.ConsumeRandomLengthString(24);
    const std::string key = input.ConsumeRandomLengthString(24);
    const std::string value = input.ConsumeRandomLengthString(24);
    const std::string file = input.ConsumeRemainingBytesAsString();

    conversions(value);
    conversions(file);

    const auto first = IniText::parse(file);
    const IniText* ini = parsed(first);
    if (ini == nullptr) {
        check(!std::get<std::string>(first).empty(), "a problem without its text");
        return 0;
    }
    check(file.size() <= IniText::MaxFileBytes, "a file over the bound parsed");
    check(ini->text() == file, "parsing changed the file's bytes");

    // The values of a few other keys, looked up by the names the file uses.
    const std::vector<std::string> others = {"ComPort", "DMXOutActive", "DMXInActive", key + "x"};
    std::vector<std::optional<std::string>> before;
    for (const std::string& other : others) {
        before.push_back(ini->value(section, other));
    }

    IniText changed = *ini;
    changed.setValue(section, key, value);
    const auto again = IniText::parse(changed.text());
    const IniText* reread = parsed(again);
    check(reread != nullptr, "a file the store wrote does not parse");
    check(reread->value(section, key) == value, "a value does not read back");
    for (std::size_t i = 0; i < others.size(); ++i) {
        // A name that differs from `key` only in letter case is the same key.
        if (!sameName(others[i], key)) {
            check(reread->value(section, others[i]) == before[i], "another key's value changed");
        }
    }
    return 0;
}
