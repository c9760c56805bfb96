// Platform: the backend in use, and installing one for a while.
#include "platform/Platform.h"

#include "platform/PlatformError.h"

namespace quillon {
namespace {
Platform* current = nullptr;
}

Platform& platform()
{
    if (current == nullptr) {
        throw PlatformError(PlatformError::Kind::Other, "No platform backend is installed");
    }
    return *current;
}

bool hasPlatform() { return current != nullptr; }

PlatformScope::PlatformScope(Platform& backend) : previous_(current) { current = &backend; }

PlatformScope::~PlatformScope() { current = previous_; }

}  // namespace quillon
