// --auto-ok: answers every message box on the host's thread with OK and
// writes its title and text to standard error.
#include "MessageBoxes.h"

#include "backends/win32/Text.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace quillon::host {
namespace {

constexpr const wchar_t* AnsweredMark = L"QuillonAnswered";
int openBoxes = 0;
using win32::narrow;
using win32::windowText;

// Keeps the longest text of the Static children (an enumeration callback,
// so a CALLBACK function: stdcall on x86).
BOOL CALLBACK keepLongestStatic(HWND child, LPARAM found)
{
    wchar_t className[16] = {};
    GetClassNameW(child, className, 16);
    if (lstrcmpiW(className, L"Static") == 0) {
        std::wstring text = windowText(child);
        auto& longest = *reinterpret_cast<std::wstring*>(found);
        if (text.size() > longest.size()) {
            longest = std::move(text);
        }
    }
    return TRUE;
}

// The box's text: the longest text of its static controls (the icon has
// none). Windows and Wine number that control differently.
std::wstring messageOf(HWND box)
{
    std::wstring best;
    EnumChildWindows(box, &keepLongestStatic, reinterpret_cast<LPARAM>(&best));
    return best;
}

bool isMessageBox(HWND window)
{
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    return lstrcmpW(className, L"#32770") == 0;
}

// Reads the box once it is filled in (after WM_INITDIALOG; it may be active
// before that), then answers it.
LRESULT CALLBACK watch(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HC_ACTION) {
        const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
        if (call->message == WM_INITDIALOG && isMessageBox(call->hwnd) &&
            GetPropW(call->hwnd, AnsweredMark) == nullptr) {
            SetPropW(call->hwnd, AnsweredMark, reinterpret_cast<HANDLE>(1));
            ++openBoxes;
            const std::string line = narrow(windowText(call->hwnd)) + ": " + narrow(messageOf(call->hwnd));
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
            PostMessageW(call->hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        } else if (call->message == WM_NCDESTROY && GetPropW(call->hwnd, AnsweredMark) != nullptr) {
            RemovePropW(call->hwnd, AnsweredMark);
            --openBoxes;
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

bool messageBoxOpen() { return openBoxes > 0; }

bool answerMessageBoxes()
{
    return SetWindowsHookExW(WH_CALLWNDPROCRET, &watch, nullptr, GetCurrentThreadId()) != nullptr;
}

}  // namespace quillon::host
