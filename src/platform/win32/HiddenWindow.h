// A window that is never shown and exists to receive messages on the thread
// that created it: the serial control's receive notices and timer ticks are
// delivered through it by that thread's message loop.
#pragma once

#include <windows.h>

#include <functional>

namespace quillon::win32 {

class HiddenWindow {
public:
    // Returns true when the message was handled.
    using Handler = std::function<bool(UINT message, WPARAM wParam, LPARAM lParam)>;

    // A message-only window unless a caption is given; a captioned one is an
    // ordinary top-level window that stays hidden, as a loaded form does.
    explicit HiddenWindow(Handler handler, const wchar_t* caption = nullptr);
    ~HiddenWindow();
    HiddenWindow(const HiddenWindow&) = delete;
    HiddenWindow& operator=(const HiddenWindow&) = delete;

    HWND handle() const { return hwnd_; }

    // Removes the window class once no window of it is left (the DLL is
    // about to be unloaded).
    static void unregisterClass();

private:
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    Handler handler_;
    HWND hwnd_ = nullptr;
};

}  // namespace quillon::win32
