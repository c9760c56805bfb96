#include "platform/EventDepth.h"

namespace quillon {
namespace {
int depth = 0;
}

int eventDepth() { return depth; }
EventScope::EventScope() { ++depth; }
EventScope::~EventScope() { --depth; }

}  // namespace quillon
