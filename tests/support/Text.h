// Small text helpers the tests share: whole files, counting, bytes in hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace quillon::test {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file's content, making its folder first.
void writeFile(const std::filesystem::path& path, const std::string& text);
// How often `what` occurs in `text`, without overlaps.
std::size_t count(const std::string& text, const std::string& what);
// "04 c8 ff", or "(nothing)".
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace quillon::test
