// How Configure shows the configuration dialog. The dialog sits above the
// driver, so it plugs itself in here; with nothing plugged in, nothing shows.
#pragma once

#include <functional>

namespace quillon {

using ShowConfigDialog = std::function<void()>;

void setShowConfigDialog(ShowConfigDialog show);
// Shows the dialog modally and returns once it is closed.
void showConfigDialog();

}  // namespace quillon
