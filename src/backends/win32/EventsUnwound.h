// What runs once the backend's events have all unwound. A host may release
// the plugin from inside one of them (from the helper's DMX-In call, or from
// a message box's loop), and what it lets go of may only be destroyed once no
// event of ours is on the stack (EventDepth) and from a frame that belongs to
// no backend object: the window procedures call afterEvent() once one of our
// messages has been handled and its handler has returned.
#pragma once

namespace quillon::win32 {

using UnwoundHandler = void (*)();

// The plugin file's handler; an empty one does nothing.
void setUnwoundHandler(UnwoundHandler handler);

// Runs the handler when no event of ours is on the stack any more. The
// caller touches nothing of its window afterwards: the handler may have
// destroyed it.
void afterEvent();

}  // namespace quillon::win32
