// The dialog commands of quillon-host.exe, as in quillon-host: they act on
// the plugin's open configuration window as a user would, from the message
// loop, while the configure call waits inside the window's own loop.
//
//   dialog select CONTROL ENTRY     the user picks ENTRY in the list
//   dialog check CONTROL on|off     the user clicks the box, if it is not so already
//   dialog text CONTROL             prints "dialog CONTROL = TEXT"
//   dialog await CONTROL TEXT [MS]  runs the loop until CONTROL shows TEXT (default 5000 ms)
//   dialog close                    closes the window and waits until configure is back
//   dialog grab FILE.png            saves a picture of the window
//
// The host knows the window only as a window of class frmConfig on its
// thread, and each control by its id: 1000 plus its place in the dialog's
// control table. It needs nothing from the plugin.
#include "Output.h"
#include "PngFile.h"
#include "Script.h"

#include "dialog/ControlTable.h"

#include <windows.h>

#include <charconv>
#include <memory>
#include <optional>

namespace quillon::host {
namespace {

constexpr const wchar_t* WindowClass = L"frmConfig";
constexpr int ControlIdBase = 1000;
constexpr int CloseTimeoutMs = 10000;

const char* const Usage =
    "usage: dialog select CONTROL ENTRY | check CONTROL on|off | text CONTROL | await CONTROL TEXT [MS] | close | "
    "grab FILE.png";

std::wstring widen(const std::string& text)
{
    if (text.empty()) {
        return {};
    }
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string narrow(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring windowText(HWND window)
{
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::wstring classOf(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// The frmConfig window on this thread, shown or not: a closed one lingers
// until the configure call has unwound.
HWND findWindow(bool visibleOnly)
{
    struct Search {
        bool visibleOnly;
        HWND found = nullptr;
    } search{visibleOnly};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(data);
            if (lstrcmpW(classOf(window).c_str(), WindowClass) == 0 && (!s.visibleOnly || IsWindowVisible(window))) {
                s.found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND findControl(HWND window, const std::string& name)
{
    for (std::size_t i = 0; i < dialog::Controls.size(); ++i) {
        if (dialog::Controls[i].name == name) {
            return GetDlgItem(window, ControlIdBase + static_cast<int>(i));
        }
    }
    return nullptr;
}

void fail(const std::string& why) { printLine("dialog -> error: " + why); }

template <typename Action>
void withControl(const std::string& name, Action action)
{
    const HWND window = findWindow(true);
    if (window == nullptr) {
        fail("no dialog is open");
        return;
    }
    const HWND control = findControl(window, name);
    if (control == nullptr) {
        fail("the dialog has no control named " + name);
        return;
    }
    action(control);
}

bool isList(HWND control) { return lstrcmpiW(classOf(control).c_str(), L"ComboBox") == 0; }

bool isCheckBox(HWND control)
{
    const LONG_PTR type = GetWindowLongPtrW(control, GWL_STYLE) & BS_TYPEMASK;
    return lstrcmpiW(classOf(control).c_str(), L"Button") == 0 &&
           (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE);
}

std::optional<std::string> controlText(HWND control)
{
    if (isList(control)) {
        const LRESULT index = SendMessageW(control, CB_GETCURSEL, 0, 0);
        if (index == CB_ERR) {
            return std::string();
        }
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
            fail(name + " is not a list");
            return;
        }
        const std::wstring wide = widen(entry);
        const LRESULT index = SendMessageW(control, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                           reinterpret_cast<LPARAM>(wide.c_str()));
        if (index == CB_ERR) {
            fail(name + " has no entry " + entry);
            return;
        }
        // What the list itself does when the user picks an entry.
        SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        SendMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), CBN_SELENDOK),
                     reinterpret_cast<LPARAM>(control));
        printLine("dialog -> ok");
    });
}

void check(const std::string& name, bool on)
{
    withControl(name, [&](HWND control) {
        if (!isCheckBox(control)) {
            fail(name + " is not a check box");
            return;
        }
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
            fail(name + " has no text");
            return;
        }
        printLine("dialog " + name + " = " + *shown);
    });
}

// The window as the screen shows it, frame included.
bool savePicture(HWND window, const std::string& file)
{
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    RECT rect{};
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) {
        return false;
    }
    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bitmap != nullptr) {
        const HGDIOBJ old = SelectObject(memory, bitmap);
        ok = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != FALSE;
        GdiFlush();
        SelectObject(memory, old);
        if (ok) {
            const auto* data = static_cast<const std::uint8_t*>(bits);
            const std::vector<std::uint8_t> pixels(data, data + static_cast<std::size_t>(width) * height * 4);
            ok = writePng(widen(file), width, height, pixels);
        }
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
}

void grab(const std::string& file)
{
    const HWND window = findWindow(true);
    if (window == nullptr) {
        fail("no dialog is open");
        return;
    }
    if (!savePicture(window, file)) {
        fail("cannot save a picture to " + file);
        return;
    }
    printLine("dialog -> ok " + file);
}

std::string parseAwait(const Args& args, Step& step)
{
    constexpr long long MaxWait = 24LL * 3600 * 1000;
    long long timeout = 5000;
    if (args.size() < 3 || args.size() > 4) {
        return "usage: dialog await CONTROL TEXT [MS]";
    }
    if (args.size() == 4) {
        const std::string& ms = args[3];
        const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), timeout);
        if (ec != std::errc() || end != ms.data() + ms.size() || timeout < 0 || timeout > MaxWait) {
            return "MS must be a whole number from 0 to " + std::to_string(MaxWait) + ", not \"" + ms + "\"";
        }
    }
    const std::string name = args[1];
    const std::string wanted = args[2];
    auto seen = std::make_shared<std::optional<std::string>>();
    step.run = [] {};
    step.until = [name, wanted, seen] {
        const HWND window = findWindow(true);
        const HWND control = window != nullptr ? findControl(window, name) : nullptr;
        *seen = control != nullptr ? controlText(control) : std::nullopt;
        if (*seen == wanted) {
            printLine("dialog " + name + " = " + wanted);
            return true;
        }
        return false;
    };
    step.timeoutMs = static_cast<int>(timeout);
    step.onTimeout = [name, wanted, timeout, seen] {
        printLine("dialog -> timeout after " + std::to_string(timeout) + " ms waiting for " + name + " = " + wanted +
                  (*seen ? " (it shows " + **seen + ")" : " (no dialog shows it)"));
    };
    return {};
}

}  // namespace

std::string parseDialog(Session&, const Args& args, Step& step)
{
    if (args.empty()) {
        return Usage;
    }
    const std::string& what = args[0];
    if (what == "select" && args.size() == 3) {
        step.run = [name = args[1], entry = args[2]] { select(name, entry); };
    } else if (what == "check" && args.size() == 3 && (args[2] == "on" || args[2] == "off")) {
        step.run = [name = args[1], on = args[2] == "on"] { check(name, on); };
    } else if (what == "text" && args.size() == 2) {
        step.run = [name = args[1]] { text(name); };
    } else if (what == "await") {
        return parseAwait(args, step);
    } else if (what == "close" && args.size() == 1) {
        step.run = [] {
            const HWND window = findWindow(true);
            if (window == nullptr) {
                fail("no dialog is open");
                return;
            }
            SendMessageW(window, WM_CLOSE, 0, 0);
            printLine("dialog -> ok");
        };
        // The next line waits until the window is gone: the plugin destroys
        // it inside Configure, which then returns without running the loop
        // again, so the next line sees what Configure sent after closing.
        step.until = [] { return findWindow(false) == nullptr; };
        step.timeoutMs = CloseTimeoutMs;
        step.onTimeout = [] { fail("the dialog did not go within " + std::to_string(CloseTimeoutMs) + " ms"); };
    } else if (what == "grab" && args.size() == 2) {
        step.run = [file = args[1]] { grab(file); };
    } else {
        return Usage;
    }
    return {};
}

}  // namespace quillon::host
