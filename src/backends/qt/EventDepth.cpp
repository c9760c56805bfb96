/*
 * One plain counter, not atomic, so scopes belong on one thread.
 */
#include "backends/qt/EventDepth.h"

namespace quillon::qt {
namespace {
int depth = 0;
}

int eventDepth() { return depth; }
EventScope::EventScope() { ++depth; }
EventScope::~EventScope() { --depth; }

}  // namespace quillon::qt
