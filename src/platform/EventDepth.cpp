// EventDepth: the count of the backend's events under way.
#include "platform/EventDepth.h"

namespace quillon {
namespace {
int depth = 0;
EventsUnwoundHandler unwound = nullptr;
}  // namespace

int eventDepth() { return depth; }
void setEventsUnwoundHandler(EventsUnwoundHandler handler) { unwound = handler; }
EventScope::EventScope() { ++depth; }
EventScope::~EventScope()
{
    if (--depth == 0 && unwound != nullptr) {
        unwound();
    }
}

}  // namespace quillon
