// HiddenWindow: the message-only window's class and its window procedure.
#include "backends/win32/HiddenWindow.h"

#include "platform/PlatformError.h"
#include "backends/win32/EventsUnwound.h"
#include "backends/win32/Module.h"
#include "backends/win32/Text.h"

namespace quillon::win32 {
namespace {

constexpr const wchar_t* ClassName = L"QuillonHiddenWindow";
ATOM registeredClass = 0;

void ensureClass(WNDPROC proc)
{
    if (registeredClass != 0) {
        return;
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = moduleHandle();
    wc.lpszClassName = ClassName;
    registeredClass = RegisterClassExW(&wc);
    if (registeredClass == 0 && GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
        // Left behind by an earlier load of this DLL at the same address.
        UnregisterClassW(ClassName, moduleHandle());
        registeredClass = RegisterClassExW(&wc);
    }
    if (registeredClass == 0) {
        throw PlatformError(PlatformError::Kind::Other, "The plugin's window class could not be registered");
    }
}

}  // namespace

HiddenWindow::HiddenWindow(Handler handler, const wchar_t* caption) : handler_(std::move(handler))
{
    ensureClass(&HiddenWindow::windowProc);
    window_.reset(CreateWindowExW(0, ClassName, caption != nullptr ? caption : L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, moduleHandle(), this));
    if (!window_) {
        throw PlatformError(PlatformError::Kind::Other,
                            "The plugin's hidden window could not be created: " + systemMessage(GetLastError()));
    }
}

HiddenWindow::~HiddenWindow() = default;

void HiddenWindow::unregisterClass()
{
    if (registeredClass != 0) {
        UnregisterClassW(ClassName, moduleHandle());
        registeredClass = 0;
    }
}

LRESULT CALLBACK HiddenWindow::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<HiddenWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr && self->handler_) {
        bool handled = false;
        {
            // A copy: the handler may destroy this window.
            Handler handler = self->handler_;
            handled = handler(message, wParam, lParam);
        }
        if (handled) {
            // Every message the owners handle is an event of theirs; once
            // it is over, what the host let go of meanwhile may go, this
            // window included.
            afterEvent();
            return 0;
        }
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace quillon::win32
