// The text helpers the tests share.
#include "support/Text.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace quillon::test {

// Reads and writes whole files in binary mode, so bytes pass unchanged, and counts substrings and
// formats bytes for assertions.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // Resumes after the whole match, so "aaaa" holds "aa" twice. `what` must not be empty, or the
    // search never advances.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

std::string hex(std::span<const std::uint8_t> bytes)
{
    std::string text;
    char item[4];
    for (const auto b : bytes) {
        // Four characters hold the space, two digits and the terminator.
        std::snprintf(item, sizeof item, text.empty() ? "%02x" : " %02x", b);
        text += item;
    }
    return text.empty() ? "(nothing)" : text;
}

}  // namespace quillon::test
