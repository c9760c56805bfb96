// The configuration dialog as a native modal window.
#pragma once

namespace quillon::win32 {

// Shows frmConfig modally over the window in front and returns once it is
// closed.
void showConfigWindow();

}  // namespace quillon::win32
