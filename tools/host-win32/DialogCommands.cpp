// quillon-host.exe's hands on the plugin's open configuration window (the
// dialog commands, hostscript/DialogCommands.cpp): they act on it as a user
// would, from the message loop, while the configure call waits inside the
// window's own loop.
//
// The host knows the window only as a window of class frmConfig on its
// thread, and each control by its id: 1000 plus its place in the dialog's
// control table. It needs nothing from the plugin.
#include "Output.h"
#include "PngFile.h"
#include "Script.h"

#include "dialog/ControlTable.h"
#include "backends/win32/Handles.h"
#include "backends/win32/Text.h"

#include <windows.h>

#include <optional>

namespace quillon::host {
namespace {

// Each command looks up the window and the control afresh, so no handle is kept that could go
// stale between commands. The work is done by messages that are sent, not posted: the dialog has
// handled them before the result is printed. The free functions report through printLine or
// dialogFail, and a single stateless object passes the calls of the shared dialog commands on to
// them. Acting on the dialog needs a visible window, while the test for its being gone also counts
// a hidden one.
constexpr const wchar_t* WindowClass = L"frmConfig";
constexpr int ControlIdBase = 1000;
using win32::narrow;
using win32::widen;
using win32::windowText;

std::wstring classOf(HWND window)
{
    // Zeroed first, so a failed call gives an empty name. A name longer than 63 characters is cut.
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// Carries the question into the enumeration callback and the answer back. It lives on findWindow's
// stack, which is enough because EnumThreadWindows returns only when the enumeration is over.
struct WindowSearch {
    bool visibleOnly;
    HWND found = nullptr;
};

// An enumeration callback, so a CALLBACK function (stdcall on x86).
BOOL CALLBACK checkWindow(HWND window, LPARAM data)
{
    auto& search = *reinterpret_cast<WindowSearch*>(data);
    if (lstrcmpW(classOf(window).c_str(), WindowClass) == 0 && (!search.visibleOnly || IsWindowVisible(window))) {
        search.found = window;
        // FALSE stops the enumeration, so the first match wins.
        return FALSE;
    }
    return TRUE;
}

// The frmConfig window on this thread, shown or not: a closed one lingers
// until the configure call has unwound.
HWND findWindow(bool visibleOnly)
{
    WindowSearch search{visibleOnly};
    EnumThreadWindows(GetCurrentThreadId(), &checkWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND findControl(HWND window, const std::string& name)
{
    for (std::size_t i = 0; i < dialog::Controls.size(); ++i) {
        if (dialog::Controls[i].name == name) {
            // The id follows from the index: the third entry, index 2, has id 1002. Reordering the
            // table therefore changes the ids on both sides. The result is null when the window
            // has no such control.
            return GetDlgItem(window, ControlIdBase + static_cast<int>(i));
        }
    }
    return nullptr;
}

// Makes the checks shared by select, check and text. The action runs at most once, with a control
// that exists; otherwise the failure has already been reported.
template <typename Action>
void withControl(const std::string& name, Action action)
{
    const HWND window = findWindow(true);
    if (window == nullptr) {
        dialogFail("no dialog is open");
        return;
    }
    const HWND control = findControl(window, name);
    if (control == nullptr) {
        dialogFail("the dialog has no control named " + name);
        return;
    }
    action(control);
}

// Window class names do not depend on case, hence the comparison without it.
bool isList(HWND control) { return lstrcmpiW(classOf(control).c_str(), L"ComboBox") == 0; }

bool isCheckBox(HWND control)
{
    // The button type is a number in the low bits of the style, not a set of flags, so it is
    // masked out and compared whole. The class alone would not do: push buttons and group boxes
    // are of class Button too.
    const LONG_PTR type = GetWindowLongPtrW(control, GWL_STYLE) & BS_TYPEMASK;
    return lstrcmpiW(classOf(control).c_str(), L"Button") == 0 &&
           (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE);
}

// A list with nothing selected gives an empty text; nullopt means a kind of control whose text is
// not read here.
std::optional<std::string> controlText(HWND control)
{
    if (isList(control)) {
        const LRESULT index = SendMessageW(control, CB_GETCURSEL, 0, 0);
        if (index == CB_ERR) {
            return std::string();
        }
        // One more character than the length, for the terminator CB_GETLBTEXT writes. The resize
        // to the returned count drops it again: "COM3" needs 5 and ends as 4.
        std::wstring entry(static_cast<std::size_t>(SendMessageW(control, CB_GETLBTEXTLEN, index, 0)) + 1, L'\0');
        entry.resize(static_cast<std::size_t>(
            SendMessageW(control, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(entry.data()))));
        return narrow(entry);
    }
    const std::wstring kind = classOf(control);
    if (lstrcmpiW(kind.c_str(), L"Static") == 0 || lstrcmpiW(kind.c_str(), L"Button") == 0) {
        return narrow(windowText(control));
    }
    return std::nullopt;
}

void select(const std::string& name, const std::string& entry)
{
    withControl(name, [&](HWND control) {
        if (!isList(control)) {
            dialogFail(name + " is not a list");
            return;
        }
        const std::wstring wide = widen(entry);
        // Matches a whole entry, ignoring case; starting at -1 searches from the first one.
        const LRESULT index =
            SendMessageW(control, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(wide.c_str()));
        if (index == CB_ERR) {
            dialogFail(name + " has no entry " + entry);
            return;
        }
        // What the list itself does when the user picks an entry.
        SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        // CB_SETCURSEL does not notify the parent, so the notification is sent by hand, after the
        // selection, for the handler to find the new entry in place.
        SendMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), CBN_SELENDOK),
                     reinterpret_cast<LPARAM>(control));
        printLine("dialog -> ok");
    });
}

void check(const std::string& name, bool on)
{
    withControl(name, [&](HWND control) {
        if (!isCheckBox(control)) {
            dialogFail(name + " is not a check box");
            return;
        }
        // A click toggles, so it is sent only when the state differs; asking for on when the box
        // is checked sends nothing and still prints ok. Unlike BM_SETCHECK, BM_CLICK also notifies
        // the parent.
        if ((SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED) != on) {
            SendMessageW(control, BM_CLICK, 0, 0);
        }
        printLine("dialog -> ok");
    });
}

void text(const std::string& name)
{
    withControl(name, [&](HWND control) {
        const std::optional<std::string> shown = controlText(control);
        if (!shown) {
            dialogFail(name + " has no text");
            return;
        }
        printLine("dialog " + name + " = " + *shown);
    });
}

// The window as the screen shows it, frame included.
bool savePicture(HWND window, const std::string& file)
{
    // The picture is copied from the screen, so pending painting has to be finished first;
    // RDW_UPDATENOW does it before the call returns.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    RECT rect{};
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) {
        return false;
    }
    const quillon::win32::ScreenDc screen;
    const quillon::win32::UniqueMemoryDc memory(CreateCompatibleDC(screen.get()));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a pixel the rows need no padding, so the picture is exactly width * height * 4
    // bytes: 1,920,000 for 800 by 600.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const quillon::win32::UniqueBitmap bitmap(CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!memory || !bitmap) {
        return false;
    }
    bool ok = false;
    {
        const quillon::win32::SelectedObject selected(memory.get(), bitmap.get());
        ok = BitBlt(memory.get(), 0, 0, width, height, screen.get(), rect.left, rect.top, SRCCOPY) != FALSE;
        // GDI may batch drawing calls; the flush completes the copy before the bitmap's memory is
        // read directly.
        GdiFlush();
    }
    if (ok) {
        const auto* data = static_cast<const std::uint8_t*>(bits);
        // The memory behind `bits` belongs to the bitmap, so it is read while the bitmap still
        // exists. The cast comes first so that the product is not computed in int.
        const std::vector<std::uint8_t> pixels(data, data + static_cast<std::size_t>(width) * height * 4);
        ok = writePng(widen(file), width, height, pixels);
    }
    return ok;
}

void grab(const std::string& file)
{
    const HWND window = findWindow(true);
    if (window == nullptr) {
        dialogFail("no dialog is open");
        return;
    }
    if (!savePicture(window, file)) {
        dialogFail("cannot save a picture to " + file);
        return;
    }
    printLine("dialog -> ok " + file);
}

class Win32Dialog final : public DialogActions {
public:
    // The host:: prefix is needed: inside the class the plain name would find this member and not
    // the free function.
    void select(const std::string& name, const std::string& entry) override { host::select(name, entry); }
    void check(const std::string& name, bool on) override { host::check(name, on); }
    void text(const std::string& name) override { host::text(name); }
    void grab(const std::string& file) override { host::grab(file); }

    bool close() override
    {
        const HWND window = findWindow(true);
        if (window == nullptr) {
            return false;
        }
        // Returns after the window has handled the message. It may still exist then, so gone() is
        // the test for the end.
        SendMessageW(window, WM_CLOSE, 0, 0);
        return true;
    }

    bool gone() override { return findWindow(false) == nullptr; }

    // No dialog, no such control and no readable text all give nullopt, and nothing is printed, so
    // it can be asked repeatedly while waiting for a text.
    std::optional<std::string> shownText(const std::string& name) override
    {
        const HWND window = findWindow(true);
        const HWND control = window != nullptr ? findControl(window, name) : nullptr;
        return control != nullptr ? controlText(control) : std::nullopt;
    }
};

}  // namespace

DialogActions& hostDialog()
{
    static Win32Dialog dialog;
    return dialog;
}

}  // namespace quillon::host
