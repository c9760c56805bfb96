// Writes 32-bit top-down BGRA pixels as a PNG file (RGB, stored without
// compression: the pictures are small and no codec is needed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::host {

bool writePng(const std::wstring& path, int width, int height, const std::vector<std::uint8_t>& bgra);

}  // namespace quillon::host
