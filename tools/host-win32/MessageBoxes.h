// --auto-ok: every message box that opens on the host's thread (the plugin's
// information boxes) is answered with OK at once, and its title and text go
// to standard error as "<title>: <text>", so that scripts and tests run
// unattended on a desktop, as they do without one.
#pragma once

namespace quillon::host {

// Watches the calling thread's windows until the process ends.
bool answerMessageBoxes();

// Whether a box answered this way is still on its way out. The script waits
// for it, so that a call that shows a box is over before the next line, as
// where boxes need no answer.
bool messageBoxOpen();

}  // namespace quillon::host
