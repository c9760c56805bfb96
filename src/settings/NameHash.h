// A stable 64-bit hash of a name (FNV-1a), the same on every platform and
// every run: it shortens names that are too long for the file system or the
// registry without two names meeting, and names what processes share (the
// log folder's lock).
#pragma once

#include <cstdint>
#include <string_view>

namespace quillon {

std::uint64_t stableNameHash(std::string_view name);

}  // namespace quillon
