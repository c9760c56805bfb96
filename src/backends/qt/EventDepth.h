// How many receive or timer events of the Qt backend are being handled right
// now. A handler can run a nested event loop (a message box, the modal
// dialog) and the host can call into the plugin from there, so plugin-wide
// state is only torn down when no such event is on the stack: releasing it
// from inside one would destroy a QSerialPort or QTimer under its own signal.
//
// Deferring the teardown with a posted call would not do: a posted call runs
// in whichever loop turns next, and that can be the nested loop inside the
// very handler. Counting the depth says exactly when it is safe.
#pragma once

namespace quillon::qt {

int eventDepth();

// Counts one event for as long as it lives.
class EventScope {
public:
    EventScope();
    ~EventScope();
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;
};

}  // namespace quillon::qt
