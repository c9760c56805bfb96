/*
 * Defines showConfigWindow with an empty body, so a call returns at once.
 */
#include "platform/win32/ConfigWindow.h"

namespace quillon::win32 {

void showConfigWindow() {}

}  // namespace quillon::win32
