// A window that is never shown and exists to receive messages on the thread
// that created it: the serial control's receive notices and timer ticks are
// delivered through it by that thread's message loop. It is a message-only
// window: it needs no desktop, so a host running without a display (a
// service, a test) loads the plugin all the same.
#pragma once

#include "backends/win32/Handles.h"

#include <windows.h>

#include <functional>

namespace quillon::win32 {

class HiddenWindow {
public:
    // Returns true when the message was handled; a handled message is an
    // event of the owner's (it counts itself with EventScope), after which
    // the window calls afterEvent().
    using Handler = std::function<bool(UINT message, WPARAM wParam, LPARAM lParam)>;

    // The caption names the window for tools that look for it
    // (FindWindowEx with HWND_MESSAGE).
    explicit HiddenWindow(Handler handler, const wchar_t* caption = nullptr);
    ~HiddenWindow();
    HiddenWindow(const HiddenWindow&) = delete;
    HiddenWindow& operator=(const HiddenWindow&) = delete;

    HWND handle() const { return window_.get(); }

    // Removes the window class once no window of it is left (the DLL is
    // about to be unloaded).
    static void unregisterClass();

private:
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    Handler handler_;
    UniqueWindow window_;
};

}  // namespace quillon::win32
