// EventsUnwound: running what waited once the last event has unwound.
#include "backends/win32/EventsUnwound.h"

#include "platform/EventDepth.h"

namespace quillon::win32 {
namespace {
UnwoundHandler unwound = nullptr;
}

void setUnwoundHandler(UnwoundHandler handler) { unwound = handler; }

void afterEvent()
{
    if (unwound != nullptr && eventDepth() == 0) {
        unwound();
    }
}

}  // namespace quillon::win32
