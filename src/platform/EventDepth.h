// How many of the backend's events (serial receive, drain, timer, dialog)
// are being handled right now; every backend counts the events it delivers.
// A handler can run a nested event loop (a message box, the modal dialog)
// and the host can call into the plugin from there, so plugin-wide
// state is only torn down when no such event is on the stack: releasing it
// from inside one would destroy a port or timer object under its own callback.
//
// Deferring the teardown with a posted call would not do: a posted call runs
// in whichever loop turns next, and that can be the nested loop inside the
// very handler. Counting the depth says exactly when it is safe.
#pragma once

namespace quillon {

int eventDepth();

// Called when the last event of ours has unwound (the depth falls to zero),
// from the end of that event's frame: it may post work to the event loop,
// but destroys nothing the event's object still uses. Empty: nothing.
using EventsUnwoundHandler = void (*)();
void setEventsUnwoundHandler(EventsUnwoundHandler handler);

// Counts one event for as long as it lives.
class EventScope {
public:
    EventScope();
    ~EventScope();
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;
};

}  // namespace quillon
