// Win32Platform: the Windows backend's services.
#include "backends/win32/Win32Platform.h"

#include "backends/win32/ConfigWindow.h"
#include "backends/win32/Module.h"
#include "backends/win32/Text.h"
#include "backends/win32/Win32Serial.h"
#include "backends/win32/Win32Timer.h"

#include <windows.h>

namespace quillon::win32 {

std::unique_ptr<SerialControl> Win32Platform::createSerialControl()
{
    return std::make_unique<Win32Serial>(serialCaption_);
}

std::unique_ptr<Timer> Win32Platform::createTimer() { return std::make_unique<Win32Timer>(); }

std::unique_ptr<ConfigView> Win32Platform::createConfigView() { return std::make_unique<ConfigWindow>(); }

void Win32Platform::showInformation(const std::string& title, const std::string& text)
{
    // Owned by the window in front (the host's, or the open dialog), so the
    // box is modal to it; with none, modal to the whole thread.
    const HWND owner = GetActiveWindow();
    MessageBoxW(owner, widen(text).c_str(), widen(title).c_str(),
                MB_OK | MB_ICONINFORMATION | (owner == nullptr ? MB_TASKMODAL : 0));
}

std::filesystem::path Win32Platform::pluginFolder() { return modulePath().parent_path(); }

}  // namespace quillon::win32
