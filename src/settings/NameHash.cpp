// NameHash: FNV-1a over a name's bytes.
#include "settings/NameHash.h"

namespace quillon {

std::uint64_t stableNameHash(std::string_view name)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

}  // namespace quillon
