// ConfigWindow: the configuration window as a native window, made from the
// control table.
#include "backends/win32/ConfigWindow.h"
#include "backends/win32/Text.h"

#include "dialog/ControlTable.h"
#include "platform/EventDepth.h"
#include "platform/PlatformError.h"
#include "backends/win32/EventsUnwound.h"
#include "backends/win32/Module.h"

#include <commctrl.h>

#include <stdexcept>

namespace quillon::win32 {
namespace {

using dialog::ControlKind;
using dialog::ControlSpec;

ATOM registeredClass = 0;

// The system's texts are single-byte characters (the version text comes
// straight off the wire), so they travel as Latin-1, as in the Qt window.
std::wstring latin1(std::string_view text)
{
    std::wstring wide;
    wide.reserve(text.size());
    for (const char c : text) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    return wide;
}

std::string fromLatin1(const std::wstring& text)
{
    std::string plain;
    plain.reserve(text.size());
    for (const wchar_t c : text) {
        plain += c < 256 ? static_cast<char>(c) : '?';
    }
    return plain;
}

// The window was drawn with an 8-point font; the texts must fit the drawn
// widths in whatever font this system has, so the size steps down until they
// do (down to a readable floor), as in the Qt window.
constexpr int DrawnPointSize = 8;
constexpr int SmallestPointSize = 6;
constexpr int ListEntriesShown = 9;

UniqueFont makeFont(double points, int dpi)
{
    LOGFONTW logFont{};
    logFont.lfHeight = -static_cast<LONG>(points * dpi / 72.0 + 0.5);
    logFont.lfWeight = FW_NORMAL;
    logFont.lfCharSet = DEFAULT_CHARSET;
    lstrcpynW(logFont.lfFaceName, L"MS Shell Dlg", LF_FACESIZE);
    return UniqueFont(CreateFontIndirectW(&logFont));
}

bool textsFit(HFONT font, int dpi)
{
    const ScreenDc screen;
    const SelectedObject selected(screen.get(), font);
    // Room a check box leaves for its text: the box and a gap.
    const int boxRoom = GetSystemMetrics(SM_CXMENUCHECK) + 4;
    for (const ControlSpec& spec : dialog::Controls) {
        // The version read-out is several lines high and wraps.
        if ((spec.kind != ControlKind::Label && spec.kind != ControlKind::CheckBox) ||
            spec.name == dialog::control::lblInterfaceVersion) {
            continue;
        }
        const std::wstring text = latin1(spec.text);
        SIZE size{};
        GetTextExtentPoint32W(screen.get(), text.c_str(), static_cast<int>(text.size()), &size);
        int room = dialog::twipsToPixels(spec.width, dpi) - (spec.border ? 2 : 0);
        if (spec.kind == ControlKind::CheckBox) {
            room -= boxRoom;
        }
        if (size.cx > room || size.cy > dialog::twipsToPixels(spec.height, dpi)) {
            return false;
        }
    }
    return true;
}

UniqueFont fittingFont(int dpi)
{
    double points = DrawnPointSize;
    UniqueFont font = makeFont(points, dpi);
    while (!textsFit(font.get(), dpi) && points > SmallestPointSize) {
        points -= 0.5;
        font = makeFont(points, dpi);
    }
    return font;
}

void registerWindowClass(WNDPROC proc)
{
    if (registeredClass != 0) {
        return;
    }
    const HINSTANCE instance = moduleHandle();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = ConfigWindow::ClassName;
    registeredClass = RegisterClassExW(&wc);
    if (registeredClass == 0 && GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
        UnregisterClassW(ConfigWindow::ClassName, instance);
        registeredClass = RegisterClassExW(&wc);
    }
    if (registeredClass == 0) {
        throw PlatformError(PlatformError::Kind::Other, "The configuration window class could not be registered");
    }
}

int screenDpi()
{
    const ScreenDc screen;
    return GetDeviceCaps(screen.get(), LOGPIXELSY);
}

// What each kind of control is made of.
struct ControlMake {
    const wchar_t* className = nullptr;
    DWORD style = 0;
    int heightFactor = 1;  // a combo box's height includes its open list
};

ControlMake controlMake(const ControlSpec& spec)
{
    switch (spec.kind) {
    case ControlKind::Frame: return {L"BUTTON", BS_GROUPBOX};
    case ControlKind::Label:
        return {L"STATIC",
                static_cast<DWORD>(SS_NOPREFIX | (spec.centred ? SS_CENTER : SS_LEFT) | (spec.border ? WS_BORDER : 0))};
    case ControlKind::DropDownList:
        return {L"COMBOBOX", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, ListEntriesShown + 1};
    case ControlKind::CheckBox: return {L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP};
    case ControlKind::Timer: break;  // the form's timers come from the platform's timer seam
    }
    return {};
}

}  // namespace

ConfigWindow::ConfigWindow()
{
    registerWindowClass(&ConfigWindow::windowProc);
    const int dpi = screenDpi();
    font_ = fittingFont(dpi);
    createFrame(dpi);
    createControls(dpi);
}

ConfigWindow::~ConfigWindow() = default;

// A fixed tool-window frame around the client area the table gives, centred
// on the work area. No WS_CLIPCHILDREN: the window paints the background the
// group boxes leave alone.
void ConfigWindow::createFrame(int dpi)
{
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    const DWORD exStyle = WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
    RECT frame{0, 0, dialog::twipsToPixels(dialog::ClientWidth, dpi), dialog::twipsToPixels(dialog::ClientHeight, dpi)};
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int x = work.left + (work.right - work.left - width) / 2;
    const int y = work.top + (work.bottom - work.top - height) / 2;

    window_.reset(CreateWindowExW(exStyle, ClassName, latin1(dialog::WindowCaption).c_str(), style, x, y, width, height,
                                  GetActiveWindow(), nullptr, moduleHandle(), this));
    if (!window_) {
        throw PlatformError(PlatformError::Kind::Other, "The configuration window could not be created");
    }
}

void ConfigWindow::createControls(int dpi)
{
    for (std::size_t i = 0; i < dialog::Controls.size(); ++i) {
        const ControlSpec& spec = dialog::Controls[i];
        if (spec.kind == ControlKind::Timer) {
            continue;
        }
        controls_.emplace(std::string(spec.name), createControl(i, dpi));
    }
    // The frames go to the back, so they never paint over what they surround.
    for (const ControlSpec& spec : dialog::Controls) {
        if (spec.kind == ControlKind::Frame) {
            SetWindowPos(control(spec.name), HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        }
    }
}

// One control of the table, a child of the window (destroyed with it).
HWND ConfigWindow::createControl(std::size_t index, int dpi)
{
    const ControlSpec& spec = dialog::Controls[index];
    const auto px = [dpi](int twips) { return dialog::twipsToPixels(twips, dpi); };
    // Controls inside a frame sit on the window, offset by the frame's place:
    // a group box only draws the frame, it holds nothing.
    int left = spec.left;
    int top = spec.top;
    if (!spec.container.empty()) {
        const auto container = dialog::findControl(spec.container);
        left += container->left;
        top += container->top;
    }
    const ControlMake make = controlMake(spec);
    const HWND child = CreateWindowExW(
        0, make.className, latin1(spec.text).c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | make.style, px(left),
        px(top), px(spec.width), px(spec.height) * make.heightFactor, window_.get(),
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(ControlIdBase + index)), moduleHandle(), nullptr);
    if (child == nullptr) {
        throw PlatformError(PlatformError::Kind::Other,
                            "The configuration window's control " + std::string(spec.name) + " could not be made");
    }
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
    if (spec.kind == ControlKind::DropDownList) {
        for (std::string_view entry : dialog::ComEntries) {
            SendMessageW(child, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(latin1(entry).c_str()));
        }
        SendMessageW(child, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    }
    return child;
}

void ConfigWindow::unregisterClass()
{
    if (registeredClass != 0) {
        UnregisterClassW(ClassName, moduleHandle());
        registeredClass = 0;
    }
}

HWND ConfigWindow::control(std::string_view name) const
{
    const auto found = controls_.find(name);
    if (found == controls_.end()) {
        throw std::invalid_argument("no control named " + std::string(name));
    }
    return found->second;
}

std::string ConfigWindow::nameOf(int id) const
{
    const int index = id - ControlIdBase;
    if (index < 0 || index >= static_cast<int>(dialog::Controls.size())) {
        return {};
    }
    return std::string(dialog::Controls[static_cast<std::size_t>(index)].name);
}

void ConfigWindow::setText(std::string_view name, const std::string& text)
{
    const HWND target = control(name);
    // Only when it changes: a read-out set ten times a second would flicker.
    const std::wstring wide = latin1(text);
    if (windowText(target) != wide) {
        SetWindowTextW(target, wide.c_str());
    }
}

std::string ConfigWindow::text(std::string_view name) const
{
    const HWND target = control(name);
    const auto spec = dialog::findControl(name);
    if (spec && spec->kind == ControlKind::DropDownList) {
        const LRESULT index = SendMessageW(target, CB_GETCURSEL, 0, 0);
        if (index == CB_ERR) {
            return {};
        }
        std::wstring entry(static_cast<std::size_t>(SendMessageW(target, CB_GETLBTEXTLEN, index, 0)) + 1, L'\0');
        entry.resize(static_cast<std::size_t>(
            SendMessageW(target, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(entry.data()))));
        return fromLatin1(entry);
    }
    return fromLatin1(windowText(target));
}

void ConfigWindow::selectEntry(std::string_view name, int index)
{
    SendMessageW(control(name), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

int ConfigWindow::selectedEntry(std::string_view name) const
{
    const LRESULT index = SendMessageW(control(name), CB_GETCURSEL, 0, 0);
    return index == CB_ERR ? -1 : static_cast<int>(index);
}

void ConfigWindow::setChecked(std::string_view name, bool on)
{
    SendMessageW(control(name), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool ConfigWindow::checked(std::string_view name) const
{
    return SendMessageW(control(name), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void ConfigWindow::showModal()
{
    // Modal to the window that was in front: it takes no input meanwhile.
    const HWND owner = GetWindow(window_.get(), GW_OWNER);
    const bool ownerWasEnabled = owner != nullptr && IsWindowEnabled(owner) != FALSE;
    if (ownerWasEnabled) {
        EnableWindow(owner, FALSE);
    }
    closed_ = false;
    ShowWindow(window_.get(), SW_SHOW);
    SetForegroundWindow(window_.get());
    const HWND list = controls_.count(dialog::control::cmbCOM) != 0 ? control(dialog::control::cmbCOM) : nullptr;
    if (list != nullptr) {
        SetFocus(list);
    }
    MSG msg{};
    while (!closed_) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            // The host is quitting: leave this loop and let its own see WM_QUIT.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (got == -1) {
            break;
        }
        if (!IsDialogMessageW(window_.get(), &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // The owner comes back before this window goes, so it gets the focus.
    if (ownerWasEnabled) {
        EnableWindow(owner, TRUE);
    }
    ShowWindow(window_.get(), SW_HIDE);
}

void ConfigWindow::close()
{
    closed_ = true;
    PostMessageW(window_.get(), WM_NULL, 0, 0);
}

LRESULT CALLBACK ConfigWindow::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<ConfigWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    const LRESULT result = self->onMessage(hwnd, message, wParam, lParam);
    if (message == WM_COMMAND) {
        afterEvent();
    }
    return result;
}

LRESULT ConfigWindow::onMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        // Closing is never refused; the window goes once Show is back.
        closed_ = true;
        return 0;
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        const int code = HIWORD(wParam);
        if (id == IDCANCEL) {
            closed_ = true;
            return 0;
        }
        const std::string name = nameOf(id);
        const auto spec = dialog::findControl(name);
        if (!spec) {
            break;
        }
        const HWND source = reinterpret_cast<HWND>(lParam);
        // A user's pick: the open list closing on an entry, or the closed
        // list stepped with the keys. Each pick gives exactly one of these.
        const bool picked = spec->kind == ControlKind::DropDownList &&
                            (code == CBN_SELENDOK ||
                             (code == CBN_SELCHANGE && SendMessageW(source, CB_GETDROPPEDSTATE, 0, 0) == FALSE));
        const bool clicked = spec->kind == ControlKind::CheckBox && code == BN_CLICKED;
        if (picked || clicked) {
            const EventScope scope;
            userClicked(name);
        }
        return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
        const HDC dc = reinterpret_cast<HDC>(wParam);
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    default: break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace quillon::win32
