// Text: UTF-8 and UTF-16 both ways, windows' texts and the system's error
// messages.
#include "backends/win32/Text.h"

#include <oleauto.h>

namespace quillon::win32 {

// Converts between UTF-8 and UTF-16 and turns captions and error codes into strings. Both
// converters call the API twice, first for the size, then to fill a string of that size. The BSTR
// overload and systemMessage end in the string_view narrow.
std::wstring widen(std::string_view text)
{
    // A zero length makes the API call fail, so empty text returns early.
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    // With an explicit length no terminator is counted: "é" is two bytes in, n is 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
    return wide;
}

std::string narrow(std::wstring_view text)
{
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

std::string narrow(BSTR text)
{
    if (text == nullptr) {
        return {};
    }
    return narrow(std::wstring_view(text, SysStringLen(text)));
}

std::wstring windowText(HWND window)
{
    // The length excludes the terminator GetWindowTextW writes: "COM3" needs 5 units, then shrinks
    // to the 4 copied.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::string systemMessage(DWORD error)
{
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, hence the pointer's address and LocalFree; inserts stay
    // unexpanded because no arguments are passed.
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n != 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    // "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() &&
           (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
        text.pop_back();
    }
    if (text.empty()) {
        return "system error " + std::to_string(error);
    }
    return narrow(text);
}

}  // namespace quillon::win32
